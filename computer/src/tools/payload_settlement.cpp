// The settlement body that reports an invocation's outcome to the server, and
// the readers of the server's answer to it.
#include "tools/payload.h"

namespace computer::tools::payload {

namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string_view status_of(const nlohmann::json& outcome) {
  const nlohmann::json* status = member(outcome, "status");
  if (!status || !status->is_string()) return {};
  return status->get_ref<const std::string&>();
}

// A command run or collection that completed reports the command's exit code
// from its result {"value": {"exitCode": ...}}; everything else reports null.
nlohmann::json exit_code_of(std::string_view tool_name, const nlohmann::json& outcome) {
  const bool reports_exit = tool_name == tool_names::kCommand ||
                            tool_name == tool_names::kCommandCollect;
  if (!reports_exit || status_of(outcome) != "completed") return nullptr;
  const nlohmann::json* result = member(outcome, "result");
  const nlohmann::json* value = result ? member(*result, "value") : nullptr;
  const nlohmann::json* exit_code = value ? member(*value, "exitCode") : nullptr;
  return exit_code ? *exit_code : nlohmann::json(nullptr);
}

std::string_view termination_of(const nlohmann::json& outcome) {
  const std::string_view status = status_of(outcome);
  if (status == "completed") return "exited";
  if (status == "execution_uncertain") return "execution_uncertain";
  return "error";
}

}  // namespace

nlohmann::json settlement_body(const ToolExecutionPayload& payload, const nlohmann::json& outcome) {
  // nlohmann::json keeps object keys in ascending byte order.
  nlohmann::json body = nlohmann::json::object();
  if (payload.app_id) body["app_id"] = *payload.app_id;
  body["exit_code"] = exit_code_of(payload.tool_name, outcome);
  // The server matches generation and token as one fencing pair: send both
  // or neither.
  if (payload.generation && *payload.generation != 0 && payload.token && !payload.token->empty()) {
    body["generation"] = *payload.generation;
    body["token"] = *payload.token;
  }
  body["invocation_id"] = payload.invocation_id;
  body["outcome"] = outcome;
  body["termination"] = termination_of(outcome);
  body["thread_id"] = payload.thread_id;
  return body;
}

std::optional<std::string> settlement_receipt(const nlohmann::json& response) {
  const nlohmann::json* receipt = member(response, "receipt");
  if (!receipt || !receipt->is_string()) return std::nullopt;
  return receipt->get<std::string>();
}

bool receipt_recorded(const nlohmann::json& response) {
  const nlohmann::json* recorded = member(response, "recorded");
  return recorded && recorded->is_boolean() && recorded->get<bool>();
}

}  // namespace computer::tools::payload
