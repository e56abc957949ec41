// The tool invocation payload: parsing the event data into a
// ToolExecutionPayload, the deadline test, the settlement body that reports an
// outcome, the readers of the server's answer to a settlement, and the
// accessors for the arguments of a tool invocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "tools/error.h"

namespace computer::tools {

namespace tool_names {
inline constexpr std::string_view kReadFile = "computer.Directory.read_file";
inline constexpr std::string_view kWriteFile = "computer.Directory.write_file";
inline constexpr std::string_view kApplyPatch = "computer.Directory.apply_patch";
inline constexpr std::string_view kAgentsRead = "computer.Directory.agents_read";
inline constexpr std::string_view kAgentsDiscover = "computer.Directory.agents_discover";
inline constexpr std::string_view kCommand = "computer.Directory.command";
inline constexpr std::string_view kCommandCollect = "computer.Command.collect";
inline constexpr std::string_view kCommandStop = "computer.Command.stop";

inline constexpr std::array<std::string_view, 8> kAll = {
    kReadFile, kWriteFile, kApplyPatch, kAgentsRead, kAgentsDiscover,
    kCommand,  kCommandCollect, kCommandStop};

// True for the eight names above (exact, case-sensitive).
bool is_known(std::string_view name);
// True for the three tools that run through the command runner and need a
// trusted owner.
bool is_command_tool(std::string_view name);
}  // namespace tool_names

// One tool invocation as the server sent it. Fields with two spellings are
// read from the camelCase key when it is present (whatever its type), else
// from the snake_case key; a value of the wrong type counts as absent.
struct ToolExecutionPayload {
  std::string invocation_id;
  std::string tool_name;
  std::string thread_id;
  nlohmann::json arguments;       // null when absent
  std::string working_directory;  // empty when absent or not a string
  std::optional<protocol::CommandOwner> command_owner;
  std::optional<std::string> app_id;
  std::optional<std::string> computer_id;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> token;
  std::optional<std::string> deadline_at;
  std::optional<std::uint64_t> deadline_unix_ms;
  // The whole payload object, unchanged, for the execution ledger.
  nlohmann::json request;

  // Parses event data: its `payload` member when that is an object, else the
  // data itself. Every failure has code execution_failed.
  static ToolResult<ToolExecutionPayload> parse(const nlohmann::json& event);

  // Parses a payload object as it stands, without looking for a `payload`
  // member: the `request` kept with a receipt reads back to the payload it
  // was taken from, even when that payload has a member named "payload".
  static ToolResult<ToolExecutionPayload> parse_request(const nlohmann::json& request);

  // Whether the deadline has passed at `now_ms` (wall clock, milliseconds
  // since the Unix epoch). deadline_at decides alone when present, and one
  // that cannot be parsed counts as elapsed; no deadline never elapses.
  bool deadline_elapsed(std::uint64_t now_ms) const;
};

namespace payload {

// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_unix_ms();

// An ISO-8601 instant ("2024-01-01T00:00:00.5+01:00") as milliseconds since
// the Unix epoch, or nothing when the text cannot be parsed. Days beyond the
// month's length roll into the next month; an instant before the epoch
// cannot be represented and counts as unparseable.
std::optional<std::uint64_t> parse_deadline(std::string_view text);

// The body posted to the settlements endpoint for `outcome`, keys sorted:
// app_id (when present), exit_code, generation and token (together or not
// at all), invocation_id, outcome, termination, thread_id.
nlohmann::json settlement_body(const ToolExecutionPayload& payload, const nlohmann::json& outcome);

// The member `receipt` of the server's answer to a settlement, if a string.
std::optional<std::string> settlement_receipt(const nlohmann::json& response);

// The member `recorded` of the server's answer if a JSON boolean, else false.
bool receipt_recorded(const nlohmann::json& response);

// A JSON integer that fits an unsigned 64-bit value (5, not 5.0 or -1).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// The value itself when it is an object, else "<name> must be an object".
ToolResult<const nlohmann::json*> record(const nlohmann::json& value, std::string_view name);

// The member when it is a string, else "<key> must be a string".
ToolResult<std::string> text(const nlohmann::json& object, std::string_view key);

// The member when it is a non-negative JSON integer >= minimum,
// else "<key> must be an integer >= <minimum>".
ToolResult<std::uint64_t> integer(const nlohmann::json& object, std::string_view key,
                                  std::uint64_t minimum);

// As `integer`, with `label` in place of the key in the message.
ToolResult<std::uint64_t> labeled_integer(const nlohmann::json& object, std::string_view key,
                                          std::string_view label, std::uint64_t minimum);

}  // namespace payload
}  // namespace computer::tools
