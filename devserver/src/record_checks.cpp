/*
 * Validates the JSON bodies the Computer sends against per-record tables that map each allowed key
 * to a predicate and a required flag. check_fields does the shared work: it refuses a non-object,
 * then any unknown key or invalid value in the order items() yields them, then any missing
 * required key, and returns the first refusal as text. Each public check builds its table, runs
 * check_fields, then adds rules that span fields. management_result calls check_fields inside its
 * own predicates, so only pass or fail of a nested outcome reaches the caller.
 */
#include "record_checks.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>

namespace devserver::record_checks {

namespace {

using nlohmann::json;
using Check = std::function<bool(const json&)>;

bool is_string(const json& v) { return v.is_string(); }
bool is_unsigned(const json& v) {
  // Accepts unsigned JSON numbers and also signed ones that are not negative, so 5 stored as
  // signed passes while -1 fails. Floating-point numbers fail both tests.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
// The upper bound is 4294967295. A value of 4294967296 passes is_unsigned but fails here.
bool is_u32(const json& v) { return is_unsigned(v) && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max(); }
bool is_bool(const json& v) { return v.is_boolean(); }
bool string_or_null(const json& v) { return v.is_null() || v.is_string(); }

// The names are copied into a set that the lambda captures by value, so the returned check
// outlives the initializer list. Only a string equal to one of the names passes.
Check one_of(std::initializer_list<const char*> names) {
  std::set<std::string> allowed(names.begin(), names.end());
  return [allowed](const json& v) { return v.is_string() && allowed.contains(v.get<std::string>()); };
}

// required defaults to true, so an entry written as {check} must be present. {check, false} makes
// the key optional, but it is still validated when present.
struct Field {
  Check check;
  bool required = true;
};

// Every key must be listed, every required key present, every value valid.
Problem check_fields(const json& value, const char* record, const std::map<std::string, Field>& fields) {
  // Unknown keys and bad values are reported before missing keys, so a body with both gets the
  // unknown-key message.
  if (!value.is_object()) return std::string(record) + " must be an object";
  for (const auto& [key, member] : value.items()) {
    auto field = fields.find(key);
    if (field == fields.end()) return std::string(record) + " has an unknown key: " + key;
    if (!field->second.check(member)) return std::string(record) + " has an invalid " + key;
  }
  // Only required keys are checked here, so an absent optional key is never validated.
  for (const auto& [key, field] : fields) {
    if (field.required && !value.contains(key)) return std::string(record) + " is missing " + key;
  }
  return std::nullopt;
}

}  // namespace

bool is_sha256_hex(const std::string& text) {
  // The length is checked first, so the loop only runs on exactly 64 characters. Upper-case A to F
  // is refused.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Problem settlement(const json& body) {
  auto problem = check_fields(
      body, "settlement",
      {{"app_id", {is_string, false}},
       {"exit_code", {[](const json& v) { return v.is_null() || v.is_number_integer(); }}},
       {"generation", {is_unsigned, false}},
       {"invocation_id", {is_string}},
       {"outcome", {[](const json& v) { return v.is_object() && v.contains("status") && v["status"].is_string(); }}},
       {"termination", {one_of({"exited", "execution_uncertain", "error"})}},
       {"thread_id", {is_string}},
       {"token", {is_string, false}}});
  if (problem) return problem;
  // Once the table passes, generation and token must both be present or both absent. Comparing the
  // two contains() results catches either one appearing alone.
  if (body.contains("generation") != body.contains("token")) return "settlement has generation without token or token without generation";
  return std::nullopt;
}

Problem environment(const json& body) {
  return check_fields(body, "environment report",
                      {{"revision", {is_u32}},
                       {"os", {string_or_null}},
                       {"execution_kind", {string_or_null}},
                       {"shell", {string_or_null}},
                       {"path_style", {string_or_null}},
                       {"home_directory", {string_or_null}}});
}

Problem management_result(const json& body) {
  auto outcome = [](const json& v) {
    if (!v.is_object() || !v.contains("status")) return false;
    // A completed outcome may carry only status and result, and result is required but may hold
    // any value. check_fields returns a Problem, so negating it turns no problem into true.
    if (v["status"] == "completed") return !check_fields(v, "outcome", {{"status", {is_string}}, {"result", {[](const json&) { return true; }}}});
    // Any status other than completed or error fails. The nested reason text is dropped, so the
    // caller sees only "management result has an invalid outcome".
    if (v["status"] != "error") return false;
    return !check_fields(v, "outcome",
                         {{"status", {is_string}},
                          {"error", {[](const json& e) {
                             // An error must have exactly code, message and retryable, with
                             // retryable a JSON boolean.
                             return !check_fields(e, "error",
                                                  {{"code", {is_string}}, {"message", {is_string}},
                                                   {"retryable", {is_bool}}});
                           }}}});
  };
  return check_fields(body, "management result",
                      {{"requestId", {is_string}},
                       {"operation", {is_string}},
                       {"outcome", {outcome}},
                       {"completedAt", {is_string}}});
}

Problem prepare_blob(const json& body) {
  auto problem = check_fields(body, "blob preparation",
                              {{"app_id", {is_string}},
                               {"sha256", {[](const json& v) { return v.is_string() && is_sha256_hex(v.get<std::string>()); }}},
                               {"byte_size", {is_unsigned}}});
  if (problem) return problem;
  // The table has already shown that app_id is a string, so get<std::string>() does not throw
  // here. An empty string passes the table and is refused separately.
  if (body["app_id"].get<std::string>().empty()) return "blob preparation has an empty app_id";
  return std::nullopt;
}

}  // namespace devserver::record_checks
