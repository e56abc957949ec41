/*
 * Encodes and decodes the command stop, stop-owner and transfer requests and the stop and transfer
 * results. Enum members go through the names tables, so to_string, the parse functions and the
 * field readers share one spelling per value. Requests pass their key list to json_read::Fields
 * and so refuse unknown keys; results pass none and ignore them. Nested owners always decode
 * through CommandOwner::from_json, which is strict itself.
 */
#include "protocol.h"
#include "protocol/names.h"

namespace computer::protocol {

// Members follow the struct's declaration; the reason goes out as its table name, the same text
// the decoder's variant reader accepts.
nlohmann::ordered_json CommandStopRequest::to_json() const {
  nlohmann::ordered_json json;
  json["request_id"] = request_id;
  json["command_id"] = command_id;
  json["owner"] = owner.to_json();
  json["reason"] = to_string(reason);
  return json;
}

Decoded<CommandStopRequest> CommandStopRequest::from_json(const nlohmann::json& value) {
  // The listed keys are the only ones allowed: a request carrying, say, an extra "force" member
  // fails to decode instead of having that member ignored.
  json_read::Fields fields(value, "struct CommandStopRequest", {"request_id", "command_id", "owner", "reason"});
  CommandStopRequest request{
      .request_id = fields.string("request_id"),
      .command_id = fields.string("command_id"),
      .owner = fields.record<CommandOwner>("owner", CommandOwner::from_json),
      .reason = fields.variant<CommandTerminationReason>("reason", names::kTerminationReason),
  };
  return std::move(fields).finish(std::move(request));
}

nlohmann::ordered_json CommandStopOwnerRequest::to_json() const {
  nlohmann::ordered_json json;
  json["request_id"] = request_id;
  json["owner"] = owner.to_json();
  json["reason"] = to_string(reason);
  return json;
}

Decoded<CommandStopOwnerRequest> CommandStopOwnerRequest::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct CommandStopOwnerRequest", {"request_id", "owner", "reason"});
  CommandStopOwnerRequest request{
      .request_id = fields.string("request_id"),
      .owner = fields.record<CommandOwner>("owner", CommandOwner::from_json),
      .reason = fields.variant<CommandTerminationReason>("reason", names::kTerminationReason),
  };
  return std::move(fields).finish(std::move(request));
}

nlohmann::ordered_json CommandTransferRequest::to_json() const {
  nlohmann::ordered_json json;
  json["request_id"] = request_id;
  json["command_id"] = command_id;
  json["origin_invocation_id"] = origin_invocation_id;
  json["expected_owner"] = expected_owner.to_json();
  json["new_owner"] = new_owner.to_json();
  return json;
}

Decoded<CommandTransferRequest> CommandTransferRequest::from_json(const nlohmann::json& value) {
  // Both owners are listed and both decode strictly, so a transfer names exactly the owner it
  // expects and the one it moves the command to.
  json_read::Fields fields(
      value, "struct CommandTransferRequest",
      {"request_id", "command_id", "origin_invocation_id", "expected_owner", "new_owner"});
  CommandTransferRequest request{
      .request_id = fields.string("request_id"),
      .command_id = fields.string("command_id"),
      .origin_invocation_id = fields.string("origin_invocation_id"),
      .expected_owner = fields.record<CommandOwner>("expected_owner", CommandOwner::from_json),
      .new_owner = fields.record<CommandOwner>("new_owner", CommandOwner::from_json),
  };
  return std::move(fields).finish(std::move(request));
}

// Looks the status up in kStopStatus; parse_stop_status uses the same table and returns nullopt
// for text not in it.
std::string_view to_string(CommandStopStatus status) { return names::of(names::kStopStatus, status); }

std::optional<CommandStopStatus> parse_stop_status(std::string_view text) {
  return names::parse<CommandStopStatus>(names::kStopStatus, text);
}

// Transfer statuses pair up the same way through kTransferStatus.
std::string_view to_string(CommandTransferStatus status) { return names::of(names::kTransferStatus, status); }

std::optional<CommandTransferStatus> parse_transfer_status(std::string_view text) {
  return names::parse<CommandTransferStatus>(names::kTransferStatus, text);
}

nlohmann::ordered_json CommandStopResult::to_json() const {
  nlohmann::ordered_json json;
  json["request_id"] = request_id;
  json["command_id"] = command_id;
  json["status"] = to_string(status);
  return json;
}

Decoded<CommandStopResult> CommandStopResult::from_json(const nlohmann::json& value) {
  // Results are lenient: no key list is given, so unknown members are ignored.
  json_read::Fields fields(value, "struct CommandStopResult");
  CommandStopResult result{
      .request_id = fields.string("request_id"),
      .command_id = fields.string("command_id"),
      .status = fields.variant<CommandStopStatus>("status", names::kStopStatus),
  };
  return std::move(fields).finish(std::move(result));
}

nlohmann::ordered_json CommandTransferResult::to_json() const {
  nlohmann::ordered_json json;
  json["request_id"] = request_id;
  json["command_id"] = command_id;
  json["origin_invocation_id"] = origin_invocation_id;
  // Status is written as its table name, and the owner as the nested camelCase object that
  // CommandOwner produces.
  json["status"] = to_string(status);
  json["owner"] = owner.to_json();
  json["revision"] = revision;
  return json;
}

Decoded<CommandTransferResult> CommandTransferResult::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct CommandTransferResult");
  // Unlike the requests, this reader accepts extra keys, but it still reads every declared member,
  // including the revision through the 32-bit unsigned reader.
  CommandTransferResult result{
      .request_id = fields.string("request_id"),
      .command_id = fields.string("command_id"),
      .origin_invocation_id = fields.string("origin_invocation_id"),
      .status = fields.variant<CommandTransferStatus>("status", names::kTransferStatus),
      .owner = fields.record<CommandOwner>("owner", CommandOwner::from_json),
      .revision = fields.u32("revision"),
  };
  return std::move(fields).finish(std::move(result));
}

}  // namespace computer::protocol
