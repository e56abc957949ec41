/*
 * Classifies incoming event JSON by its type string, extracts an event's payload, wraps outgoing
 * payloads in type/payload envelopes, and serializes JSON while turning the library's exception
 * into an error value.
 */
#include "protocol.h"

namespace computer::protocol {

EventKind event_kind(const nlohmann::json& data) {
  if (!data.is_object()) return EventKind::Unserved;
  auto type = data.find("type");
  // A type string matching none of the five constants does not end the check; the kind field below
  // is still consulted before giving Unserved.
  if (type != data.end() && type->is_string()) {
    const auto& text = type->get_ref<const std::string&>();
    if (text == kToolExecuteEvent) return EventKind::ToolExecute;
    if (text == kManagementRequestEvent) return EventKind::ManagementRequest;
    if (text == kCommandStopEvent) return EventKind::CommandStop;
    if (text == kCommandStopOwnerEvent) return EventKind::CommandStopOwner;
    if (text == kCommandTransferEvent) return EventKind::CommandTransfer;
  }
  // Servers that predate `type` mark a tool invocation with `kind`.
  auto kind = data.find("kind");
  if (kind != data.end() && kind->is_string() && kind->get_ref<const std::string&>() == kToolExecutionKind) {
    return EventKind::ToolExecute;
  }
  return EventKind::Unserved;
}

const nlohmann::json* event_payload(const nlohmann::json& data) {
  if (!data.is_object()) return nullptr;
  auto payload = data.find("payload");
  // A present payload of any JSON type, null included, yields a pointer into data, so the pointer
  // is valid only while data lives.
  return payload == data.end() ? nullptr : &*payload;
}

nlohmann::ordered_json event_envelope(std::string_view type, nlohmann::ordered_json payload) {
  nlohmann::ordered_json envelope;
  envelope["type"] = type;
  envelope["payload"] = std::move(payload);
  return envelope;
}

std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value) {
  try {
    // The exception becomes an unexpected holding its what() text, so callers get an error value
    // instead of a throw.
    return value.dump();
  } catch (const nlohmann::json::exception& error) {  // a string that is not UTF-8
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace computer::protocol
