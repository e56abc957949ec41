/*
 * Turns operator-supplied JSON rules into stored fault rules and hands them out one application at
 * a time. add validates the members each kind needs and records its endpoint and its reply, delay
 * or stream-close settings. It sets the use count from "times", gives the rule the next id and
 * appends it, keeping the JSON as given for listing. The take_ methods find the first stored rule
 * of a kind for an endpoint in insertion order, return a copy and count it down, erasing it at
 * zero. refuse-lease and reject-settlements are stored as respond rules, differing only in
 * endpoint and reply.
 */
#include "faults.h"

#include <algorithm>

#include "endpoints.h"

namespace devserver {

namespace {

using nlohmann::json;

// An absent key gives the fallback unchecked. Signed integers pass only when non-negative; floats,
// strings and negatives are refused, so 3.5 or -1 for times gives the error naming times.
std::expected<std::uint64_t, std::string> unsigned_member(const json& rule, const char* key,
                                                          std::uint64_t fallback) {
  if (!rule.contains(key)) return fallback;
  const json& value = rule[key];
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return std::unexpected(std::string(key) + " must be a non-negative integer");
  }
  return value.get<std::uint64_t>();
}

std::expected<std::string, std::string> endpoint_member(const json& rule) {
  if (!rule.contains("endpoint") || !rule["endpoint"].is_string()) return std::unexpected("endpoint is required");
  std::string endpoint = rule["endpoint"].get<std::string>();
  if (!endpoints::known(endpoint)) return std::unexpected("unknown endpoint: " + endpoint);
  return endpoint;
}

// The range check runs after the fallback is applied, so a respond rule, whose fallback is 0,
// fails without an explicit status: 0 is below 200 and gives the range error.
std::expected<unsigned, std::string> status_member(const json& rule, std::uint64_t fallback) {
  auto status = unsigned_member(rule, "status", fallback);
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 599) return std::unexpected("status must be between 200 and 599");
  return static_cast<unsigned>(*status);
}

// The answer of a respond rule: "raw_body" is sent as text, "body" as JSON;
// neither gives an error body naming the status.
Reply reply_of(const json& rule, unsigned status) {
  // raw_body wins when both are present; a raw_body that is not a string is ignored, and the rule
  // falls through to body or the error body.
  if (rule.contains("raw_body") && rule["raw_body"].is_string()) {
    Reply reply;
    reply.status = status;
    reply.content_type = rule.value("content_type", "text/plain");
    reply.body = rule["raw_body"].get<std::string>();
    return reply;
  }
  if (rule.contains("body")) return json_reply(status, rule["body"]);
  return error_reply(status, "injected_fault", "fault injected by the operator", status >= 500);
}

}  // namespace

std::expected<std::uint64_t, std::string> Faults::add(const json& rule) {
  if (!rule.is_object() || !rule.contains("kind") || !rule["kind"].is_string()) {
    return std::unexpected("a fault rule is an object with a string kind");
  }
  const std::string kind = rule["kind"].get<std::string>();
  Rule made;
  made.source = rule;
  // One application unless times says otherwise; refuse-lease lowers this default to 0, which
  // means until cleared.
  std::uint64_t default_times = 1;

  if (kind == "respond") {
    auto endpoint = endpoint_member(rule);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto status = status_member(rule, 0);
    if (!status) return std::unexpected(status.error());
    made.endpoint = *endpoint;
    made.reply = reply_of(rule, *status);
  } else if (kind == "delay") {
    auto endpoint = endpoint_member(rule);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto delay = unsigned_member(rule, "delay_ms", 0);
    if (!delay) return std::unexpected(delay.error());
    made.kind = Kind::delay;
    made.endpoint = *endpoint;
    made.delay = std::chrono::milliseconds(*delay);
  } else if (kind == "close-stream") {
    auto after = unsigned_member(rule, "after_frames", 0);
    if (!after) return std::unexpected(after.error());
    made.kind = Kind::close_stream;
    made.endpoint = endpoints::kEvents;
    // abort true selects StreamEnd::abort; absent or false selects finish.
    made.close = {*after, rule.value("abort", false) ? StreamEnd::abort : StreamEnd::finish};
  } else if (kind == "refuse-lease") {
    // A refused lease stays refused until the rule is cleared, unless told.
    auto status = status_member(rule, 401);
    if (!status) return std::unexpected(status.error());
    if (*status != 401 && *status != 403) return std::unexpected("refuse-lease takes status 401 or 403");
    // Kind stays respond: a refusal is a canned reply on the events endpoint, taken by
    // take_respond like any respond rule.
    made.endpoint = endpoints::kEvents;
    made.reply = error_reply(*status, *status == 401 ? "unauthorized" : "forbidden", "computer lease refused");
    default_times = 0;
  } else if (kind == "reject-settlements") {
    json body = {{"outcome", "rejected"}, {"retryable", true}};
    if (rule.contains("code") && rule["code"].is_string()) {
      body["error"] = {{"code", rule["code"]}, {"message", "settlement rejected by the operator"}};
    }
    // Also a respond rule, answering status 200 with outcome rejected; code, when a string, adds
    // an error member.
    made.endpoint = endpoints::kSettlements;
    made.reply = json_reply(200, body);
  } else {
    return std::unexpected("unknown fault kind: " + kind);
  }

  auto times = unsigned_member(rule, "times", default_times);
  if (!times) return std::unexpected(times.error());
  // times 0 leaves remaining empty, so the rule lasts until cleared; a stored remaining is
  // therefore never 0, which the decrement in take relies on.
  if (*times > 0) made.remaining = *times;
  // Ids count up from 1 and are not reused, since neither remove nor clear resets next_id_.
  made.id = next_id_++;
  rules_.push_back(std::move(made));
  return rules_.back().id;
}

std::optional<Faults::Rule> Faults::take(Kind kind, std::string_view endpoint) {
  auto found = std::find_if(rules_.begin(), rules_.end(),
                            [&](const Rule& rule) { return rule.kind == kind && rule.endpoint == endpoint; });
  if (found == rules_.end()) return std::nullopt;
  // Copied before the count goes down because erase invalidates found; with remaining 2, the first
  // take leaves 1 and the second erases the rule.
  Rule rule = *found;
  if (found->remaining && --*found->remaining == 0) rules_.erase(found);
  return rule;
}

std::optional<Reply> Faults::take_respond(std::string_view endpoint) {
  auto rule = take(Kind::respond, endpoint);
  if (!rule) return std::nullopt;
  return rule->reply;
}

std::chrono::milliseconds Faults::take_delay(std::string_view endpoint) {
  auto rule = take(Kind::delay, endpoint);
  return rule ? rule->delay : std::chrono::milliseconds(0);
}

std::optional<CloseStreamFault> Faults::take_close_stream() {
  auto rule = take(Kind::close_stream, endpoints::kEvents);
  if (!rule) return std::nullopt;
  return rule->close;
}

bool Faults::remove(std::uint64_t id) {
  return std::erase_if(rules_, [id](const Rule& rule) { return rule.id == id; }) > 0;
}

json Faults::to_json() const {
  json rules = json::array();
  for (const auto& rule : rules_) {
    rules.push_back({{"id", rule.id},
                     {"rule", rule.source},
                     {"remaining", rule.remaining ? json(*rule.remaining) : json("until cleared")}});
  }
  return {{"faults", std::move(rules)}};
}

}  // namespace devserver
