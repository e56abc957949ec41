/*
 * Converts the activation request and its answer to and from JSON, writing members in declaration
 * order and reading each with a lenient field reader.
 */
#include "protocol.h"

namespace computer::protocol {

nlohmann::ordered_json ActivationRequest::to_json() const {
  nlohmann::ordered_json json;
  json["activation_code"] = activation_code;
  json["hostname"] = hostname;
  json["home_directory"] = home_directory;
  return json;
}

Decoded<ActivationRequest> ActivationRequest::from_json(const nlohmann::json& value) {
  // With no key list, the reader ignores unknown keys, so extra members in the body do not fail
  // decoding.
  json_read::Fields fields(value, "struct ActivationRequest");
  ActivationRequest request{
      .activation_code = fields.string("activation_code"),
      .hostname = fields.string("hostname"),
      .home_directory = fields.string("home_directory"),
  };
  // finish hands back the built request, or the reader's error text when a field read failed.
  return std::move(fields).finish(std::move(request));
}

nlohmann::ordered_json ActivateResponse::to_json() const {
  nlohmann::ordered_json json;
  json["computer_id"] = computer_id;
  json["credential"] = credential;
  return json;
}

Decoded<ActivateResponse> ActivateResponse::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct ActivateResponse");
  ActivateResponse response{
      .computer_id = fields.string("computer_id"),
      .credential = fields.string("credential"),
  };
  return std::move(fields).finish(std::move(response));
}

}  // namespace computer::protocol
