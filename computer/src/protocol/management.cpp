/*
 * Maps management operation names to Operation values by their position in a fixed table, and
 * converts ManagementRequest and ManagementResult to and from JSON with fixed key orders.
 * completed and failed build the outcome objects a result carries: a completed outcome wraps the
 * result with status completed, and a failed one wraps an error with a code, a message and a
 * retryable flag that is false.
 */
#include "protocol.h"

#include <array>

namespace computer::protocol {

namespace {

// Indexed by Operation::Value.
constexpr std::array<std::string_view, 11> kOperationNames = {
    "current-directory", "files-list", "files-search",     "file-read",
    "directory-check",   "file-snapshot", "file-stat",     "file-find",
    "directory-create",  "file-read-complete", "file-write-atomic",
};

}  // namespace

std::optional<Operation> Operation::parse(std::string_view text) {
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    // A linear search in which the index of the matching spelling becomes the enum value, so the
    // table order must follow Operation::Value; for example "file-stat" at index 6 parses to value
    // 6, and unknown text gives nullopt.
    if (kOperationNames[i] == text) return Operation(static_cast<Value>(i));
  }
  return std::nullopt;
}

// value_ indexes the table directly, so it must be below 11.
std::string_view Operation::text() const { return kOperationNames[value_]; }

nlohmann::ordered_json ManagementRequest::to_json() const {
  nlohmann::ordered_json json;
  json["requestId"] = request_id;
  json["operation"] = operation;
  json["workingDirectory"] = working_directory;
  json["params"] = params;
  return json;
}

Decoded<ManagementRequest> ManagementRequest::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct ManagementRequest");
  ManagementRequest request{
      .request_id = fields.string("requestId"),
      .operation = fields.string("operation"),
      .working_directory = fields.string("workingDirectory"),
      .params = fields.optional_any("params"),
  };
  return std::move(fields).finish(std::move(request));
}

nlohmann::json completed(nlohmann::json result) {
  nlohmann::json outcome;
  outcome["result"] = std::move(result);
  outcome["status"] = "completed";
  return outcome;
}

nlohmann::json failed(std::string_view code, std::string_view message) {
  nlohmann::json error;
  error["code"] = code;
  error["message"] = message;
  error["retryable"] = false;
  nlohmann::json outcome;
  outcome["error"] = std::move(error);
  outcome["status"] = "error";
  return outcome;
}

nlohmann::ordered_json ManagementResult::to_json() const {
  nlohmann::ordered_json json;
  json["requestId"] = request_id;
  json["operation"] = operation;
  json["outcome"] = outcome;
  json["completedAt"] = completed_at;
  return json;
}

Decoded<ManagementResult> ManagementResult::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct ManagementResult");
  // outcome is read as an object, the shape that completed and failed produce.
  ManagementResult result{
      .request_id = fields.string("requestId"),
      .operation = fields.string("operation"),
      .outcome = fields.object("outcome"),
      .completed_at = fields.string("completedAt"),
  };
  return std::move(fields).finish(std::move(result));
}

}  // namespace computer::protocol
