/*
 * Appends one JSON record per incoming request, then fills in its status and computer id by
 * sequence number. add() assigns the number and stores the request, with status and computer_id
 * left null until answered() and set_computer() update them. list() and count() filter with the
 * same rule, so for equal arguments count() equals the size of list().
 */
#include "request_log.h"

#include "event_log.h"
#include "sha256.h"
#include "utf8.h"

namespace devserver {

std::uint64_t RequestLog::add(const std::string& endpoint, const IncomingRequest& request, bool body_is_binary) {
  nlohmann::json headers = nlohmann::json::array();
  // The header values and the target are decoded lossily, so bytes that are not valid UTF-8 can
  // still be held as JSON strings. Header names are stored as they are.
  for (const auto& h : request.headers) headers.push_back({h.name, computer::utf8::decode_lossy(h.value)});
  // clear() leaves next_seq_ as it is, so numbering continues after a clear and no number is
  // reused.
  std::uint64_t seq = next_seq_++;
  nlohmann::json record = {{"seq", seq},
                           {"endpoint", endpoint},
                           {"method", request.method},
                           {"target", computer::utf8::decode_lossy(request.target)},
                           {"headers", std::move(headers)},
                           {"body_size", request.body.size()},
                           {"status", nullptr},
                           {"faulted", false},
                           {"computer_id", nullptr},
                           {"received_at_us", now_us()}};
  if (body_is_binary) {
    record["body_sha256"] = computer::sha256_hex(request.body);
  } else {
    record["body"] = computer::utf8::decode_lossy(request.body);
    if (!request.body.empty()) {
      // With no callback and exceptions off, a body that does not parse yields a discarded value
      // instead of throwing. Such a body keeps only its text form.
      nlohmann::json parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (!parsed.is_discarded()) record["json"] = std::move(parsed);
    }
  }
  records_.push_back(std::move(record));
  return seq;
}

namespace {

nlohmann::json* find(std::vector<nlohmann::json>& records, std::uint64_t seq) {
  // Searches from the newest record first. Sequence numbers are unique, so the first match is the
  // only one. An unknown or cleared seq finds nothing, and the update is skipped.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)["seq"] == seq) return &*it;
  }
  return nullptr;
}

}  // namespace

void RequestLog::answered(std::uint64_t seq, unsigned status, bool faulted) {
  if (auto* record = find(records_, seq)) {
    (*record)["status"] = status;
    (*record)["faulted"] = faulted;
  }
}

void RequestLog::set_computer(std::uint64_t seq, const std::string& computer_id) {
  if (auto* record = find(records_, seq)) (*record)["computer_id"] = computer_id;
}

nlohmann::json RequestLog::list(const std::optional<std::string>& endpoint, std::uint64_t since) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& record : records_) {
    // since is exclusive: since 0 returns every record, and since 5 starts at seq 6.
    if (record["seq"].get<std::uint64_t>() <= since) continue;
    if (endpoint && record["endpoint"] != *endpoint) continue;
    out.push_back(record);
  }
  return out;
}

std::size_t RequestLog::count(const std::optional<std::string>& endpoint, std::uint64_t since) const {
  std::size_t n = 0;
  for (const auto& record : records_) {
    if (record["seq"].get<std::uint64_t>() > since && (!endpoint || record["endpoint"] == *endpoint)) ++n;
  }
  return n;
}

}  // namespace devserver
