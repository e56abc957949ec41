/*
 * Turns an invocation event into a ToolExecutionPayload and gives typed readers for JSON
 * arguments. Each field is read through member and either, so a non-object source or a missing key
 * reads as absent. Parsing then rejects unknown tool names and, for the command tools, any owner
 * that is not this thread. The payload readers report each failure as a ToolError naming the key
 * or label.
 */
#include "tools/payload.h"

#include <algorithm>

#include "utf8.h"

namespace computer::tools {

namespace {

// Upper bound, in bytes, on the owner's subject id that trusted_owner accepts.
constexpr std::size_t kMaxSubjectIdBytes = 512;

// Null for a non-object or a missing key, so lookups can be chained through values of any type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The camelCase key decides whenever it is present, even with a value of the
// wrong type; the snake_case key is a fallback only for a missing one.
const nlohmann::json* either(const nlohmann::json& object, std::string_view camel,
                             std::string_view snake) {
  if (const nlohmann::json* value = member(object, camel)) return value;
  return member(object, snake);
}

std::optional<std::string> string_of(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  return payload::non_negative_integer(*value);
}

// Text that is not valid UTF-8 is trimmed in its lossy decoding, since trimming needs valid UTF-8.
bool is_blank(std::string_view text) {
  if (utf8::is_valid(text)) return utf8::trim(text).empty();
  return utf8::trim(utf8::decode_lossy(text)).empty();
}

// A command tool runs only for an owner that is this very thread: the same
// app, a real subject, and this thread as both owner thread and agent.
bool trusted_owner(const ToolExecutionPayload& payload, const protocol::CommandOwner& owner) {
  // Every test must hold, so payload.app_id has to be read before this is called; an unset one
  // fails the check.
  return !is_blank(payload.thread_id) && !is_blank(owner.app_id) && !is_blank(owner.subject_id) &&
         payload.app_id && *payload.app_id == owner.app_id &&
         owner.subject_id.size() <= kMaxSubjectIdBytes && owner.thread_id == payload.thread_id &&
         owner.agent_id == payload.thread_id;
}

std::unexpected<ToolError> failure(std::string message) {
  return std::unexpected(ToolError::failed(std::move(message)));
}

}  // namespace

namespace tool_names {

bool is_known(std::string_view name) {
  return std::find(kAll.begin(), kAll.end(), name) != kAll.end();
}

bool is_command_tool(std::string_view name) {
  return name == kCommand || name == kCommandCollect || name == kCommandStop;
}

}  // namespace tool_names

ToolResult<ToolExecutionPayload> ToolExecutionPayload::parse(const nlohmann::json& event) {
  // When the event's payload member is not an object, the event itself is parsed, that member
  // included.
  const nlohmann::json* inner = member(event, "payload");
  return parse_request(inner && inner->is_object() ? *inner : event);
}

ToolResult<ToolExecutionPayload> ToolExecutionPayload::parse_request(const nlohmann::json& source) {
  ToolExecutionPayload payload;
  // The three required ids are checked before the tool name is looked up, so an event missing
  // threadId fails on that even when its tool is unknown.
  auto invocation_id = string_of(either(source, "invocationId", "invocation_id"));
  if (!invocation_id) return failure("the event carries no invocationId");
  auto tool_name = string_of(either(source, "toolName", "tool_name"));
  if (!tool_name) return failure("the event carries no toolName");
  auto thread_id = string_of(either(source, "threadId", "thread_id"));
  if (!thread_id) return failure("the event carries no threadId");
  if (!tool_names::is_known(*tool_name)) return failure("unknown tool: " + *tool_name);
  payload.invocation_id = std::move(*invocation_id);
  payload.tool_name = std::move(*tool_name);
  payload.thread_id = std::move(*thread_id);

  // Copied as it is, of any type; a missing member leaves the default null.
  if (const nlohmann::json* arguments = member(source, "arguments")) payload.arguments = *arguments;
  payload.working_directory =
      string_of(either(source, "workingDirectory", "working_directory")).value_or("");

  // A present owner must decode for every tool, not only command tools, so a malformed owner fails
  // even a file read.
  if (const nlohmann::json* owner = either(source, "commandOwner", "command_owner")) {
    auto decoded = protocol::CommandOwner::from_json(*owner);
    if (!decoded) return failure("invalid command owner");
    payload.command_owner = std::move(*decoded);
  }

  payload.app_id = string_of(either(source, "appId", "app_id"));
  if (tool_names::is_command_tool(payload.tool_name)) {
    if (!payload.command_owner) return failure("missing trusted command owner");
    if (!trusted_owner(payload, *payload.command_owner)) {
      return failure("invalid trusted command owner");
    }
  }

  payload.computer_id = string_of(either(source, "computerId", "computer_id"));
  // generation, token and deadline_unix_ms have one spelling each; a negative or fractional
  // generation reads as absent.
  payload.generation = unsigned_of(member(source, "generation"));
  payload.token = string_of(member(source, "token"));
  payload.deadline_at = string_of(either(source, "deadlineAt", "deadline_at"));
  payload.deadline_unix_ms = unsigned_of(member(source, "deadline_unix_ms"));
  payload.request = source;
  return payload;
}

namespace payload {

// A non-negative value can be stored either as unsigned or as signed, so both are tried: 5 gives
// 5, -1 fails the sign test, and 5.0 is neither integer kind.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// The result points at `value` itself, so it stays usable only while the caller's JSON lives.
ToolResult<const nlohmann::json*> record(const nlohmann::json& value, std::string_view name) {
  if (value.is_object()) return &value;
  return std::unexpected(ToolError::failed(std::string(name) + " must be an object"));
}

ToolResult<std::string> text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::unexpected(ToolError::failed(std::string(key) + " must be a string"));
}

ToolResult<std::uint64_t> labeled_integer(const nlohmann::json& object, std::string_view key,
                                          std::string_view label, std::uint64_t minimum) {
  const nlohmann::json* value = member(object, key);
  if (value) {
    // A missing member, a wrong type and a value below minimum all give the same message: with
    // minimum 1, a value of 0 yields "<label> must be an integer >= 1".
    if (auto number = non_negative_integer(*value); number && *number >= minimum) return *number;
  }
  return std::unexpected(ToolError::failed(std::string(label) + " must be an integer >= " +
                                           std::to_string(minimum)));
}

ToolResult<std::uint64_t> integer(const nlohmann::json& object, std::string_view key,
                                  std::uint64_t minimum) {
  return labeled_integer(object, key, key, minimum);
}

}  // namespace payload
}  // namespace computer::tools
