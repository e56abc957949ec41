/*
 * Keeps in memory what the Computer reported and the blobs it uploaded. Reports keys settlements
 * by invocation id and command reports by stable key, appends recovery batches and management
 * results to JSON arrays, and replaces each computer's environment report. Each *_json method
 * wraps one store under a single named key. BlobStore maps a digest to the bytes and app id, and
 * builds descriptors from the stored bytes.
 */
#include "reports.h"

#include "tools/random.h"

namespace devserver {

using nlohmann::json;

std::string Reports::settle(const std::string& computer_id, const std::string& invocation_id, json body,
                            bool recorded) {
  // operator[] creates a fresh Settlement on the first delivery. Later deliveries with the same
  // invocation id reuse it, and a different computer_id overwrites the stored one.
  Settlement& settlement = settlements_[invocation_id];
  // The receipt is generated only once, so every repeat delivery returns the same receipt.
  if (settlement.receipt.empty()) settlement.receipt = computer::tools::random::uuid_v4();
  settlement.computer_id = computer_id;
  settlement.body = std::move(body);
  // Once any delivery was answered as recorded, a later false does not clear it.
  settlement.recorded = settlement.recorded || recorded;
  ++settlement.deliveries;
  return settlement.receipt;
}

bool Reports::recorded(const std::string& computer_id, const std::string& invocation_id) const {
  auto found = settlements_.find(invocation_id);
  // False when the invocation is unknown, was never answered as recorded, or was last settled by
  // another computer.
  return found != settlements_.end() && found->second.recorded && found->second.computer_id == computer_id;
}

void Reports::command_event(const std::string& computer_id, json report) {
  // The report must carry stable_key as a string, because get<std::string>() throws otherwise.
  const std::string key = report["stable_key"].get<std::string>();
  auto [it, fresh] = commands_.try_emplace(key, json{{"events", 0}});
  json& command = it->second;
  // Every event is counted, including one whose report is then dropped as stale.
  command["events"] = command["events"].get<std::uint64_t>() + 1;
  // An older revision is dropped, but an equal one replaces the kept report. For example, with
  // revision 3 kept, a report of 2 is ignored and another report of 3 wins.
  if (!fresh && command["report"]["revision"].get<std::uint64_t>() > report["revision"].get<std::uint64_t>()) return;
  command["computer_id"] = computer_id;
  command["report"] = std::move(report);
}

void Reports::command_recovery(const std::string& computer_id, json body) {
  recoveries_.push_back({{"computer_id", computer_id}, {"body", std::move(body)}});
}

void Reports::management_result(const std::string& computer_id, json body) {
  management_results_.push_back({{"computer_id", computer_id}, {"body", std::move(body)}});
}

void Reports::environment(const std::string& computer_id, json body) {
  environments_[computer_id] = std::move(body);
}

json Reports::settlements_json() const {
  json out = json::object();
  for (const auto& [invocation_id, settlement] : settlements_) {
    out[invocation_id] = {{"computer_id", settlement.computer_id},
                          {"receipt", settlement.receipt},
                          {"body", settlement.body},
                          {"deliveries", settlement.deliveries},
                          {"recorded", settlement.recorded}};
  }
  return {{"settlements", std::move(out)}};
}

json Reports::commands_json() const {
  json out = json::object();
  for (const auto& [key, command] : commands_) out[key] = command;
  return {{"commands", std::move(out)}};
}

void BlobStore::put(const std::string& digest, std::string bytes, std::string app_id) {
  blobs_[digest] = {std::move(bytes), std::move(app_id)};
}

json BlobStore::descriptor(const std::string& digest) const {
  // The digest must already be stored, because at() throws std::out_of_range otherwise.
  const Blob& blob = blobs_.at(digest);
  // The size is the length of the stored bytes, not any size declared at preparation.
  return {{"hash", digest},
          {"size", blob.bytes.size()},
          {"media_type", "application/octet-stream"},
          {"properties", {{"app_id", blob.app_id}}}};
}

const std::string* BlobStore::bytes(const std::string& digest) const {
  auto found = blobs_.find(digest);
  return found == blobs_.end() ? nullptr : &found->second.bytes;
}

json BlobStore::to_json() const {
  json out = json::array();
  // Walks the map, so blobs come out in digest order.
  for (const auto& [digest, blob] : blobs_) out.push_back(descriptor(digest));
  return {{"blobs", std::move(out)}};
}

}  // namespace devserver
