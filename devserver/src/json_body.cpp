/*
 * Parses the body without exceptions: text that is not JSON becomes a 400 invalid_json reply, and
 * invalid_record builds a 400 with a caller-given code.
 */
#include "json_body.h"

namespace devserver {

std::expected<nlohmann::json, Reply> json_body(const IncomingRequest& request) {
  nlohmann::json value = nlohmann::json::parse(request.body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(error_reply(400, "invalid_json", "request body is not JSON"));
  return value;
}

Reply invalid_record(std::string_view code, const std::string& problem) {
  return error_reply(400, code, problem);
}

}  // namespace devserver
