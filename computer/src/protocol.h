// The JSON records exchanged with the server: the event envelope, the
// requests it sends (management and command requests), the reports and
// results the Computer sends back, and the activation exchange.
//
// Every record decodes from a JSON value with `from_json` (the error is the
// reader's text, for example "missing field `owner`") and encodes with
// `to_json` into an ordered object whose members follow the record's
// declaration; optional members are written as null, never left out.
//
// Strict records refuse keys they do not list; lenient ones ignore them.
// Strict: CommandOwner, CommandStateReport, CommandEventAck,
// CommandStopRequest, CommandStopOwnerRequest, CommandTransferRequest.
// Every other record is lenient.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.h"

namespace computer::protocol {

// A decoded record, or the reader's error text.
template <typename T>
using Decoded = std::expected<T, std::string>;

// ---------------------------------------------------------------- events

inline constexpr std::string_view kToolExecuteEvent = "computer.tool.execute";
inline constexpr std::string_view kManagementRequestEvent = "computer.management.request";
inline constexpr std::string_view kCommandStopEvent = "computer.command.stop";
inline constexpr std::string_view kCommandStopOwnerEvent = "computer.command.stop_owner";
inline constexpr std::string_view kCommandTransferEvent = "computer.command.transfer";
// The older envelope marks a tool invocation with `kind` instead of `type`.
inline constexpr std::string_view kToolExecutionKind = "tool_execution";

enum class EventKind {
  ToolExecute,
  ManagementRequest,
  CommandStop,
  CommandStopOwner,
  CommandTransfer,
  Unserved,  // neither a known `type` nor the older tool `kind`
};

// What an event's data (the envelope) carries. A known `type` wins; else
// `kind` "tool_execution" marks a tool invocation; anything else, including
// data that is not an object, is Unserved.
EventKind event_kind(const nlohmann::json& data);

// The envelope's `payload` member, or nullptr when the data has none.
const nlohmann::json* event_payload(const nlohmann::json& data);

// {"type": type, "payload": payload}: the data of one server event.
nlohmann::ordered_json event_envelope(std::string_view type, nlohmann::ordered_json payload);

// ---------------------------------------------------------------- activation

// Body of POST /v1/activate_computer.
struct ActivationRequest {
  std::string activation_code;
  std::string hostname;
  std::string home_directory;

  nlohmann::ordered_json to_json() const;
  static Decoded<ActivationRequest> from_json(const nlohmann::json& value);
  friend bool operator==(const ActivationRequest&, const ActivationRequest&) = default;
};

// Answer to the activation.
struct ActivateResponse {
  std::string computer_id;
  std::string credential;

  nlohmann::ordered_json to_json() const;
  static Decoded<ActivateResponse> from_json(const nlohmann::json& value);
  friend bool operator==(const ActivateResponse&, const ActivateResponse&) = default;
};

// ---------------------------------------------------------------- commands

// The agent thread a command belongs to. Wire keys: appId, subjectId,
// threadId, agentId.
struct CommandOwner {
  std::string app_id;
  std::string subject_id;
  std::string thread_id;
  std::string agent_id;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandOwner> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandOwner&, const CommandOwner&) = default;
};

enum class CommandState { Running, StopRequested, Terminal, Unknown };
std::string_view to_string(CommandState state);
std::optional<CommandState> parse_command_state(std::string_view text);

enum class CommandTerminationReason {
  UserRequested,
  OwnerIdle,
  IdleReclaim,
  BudgetExhausted,
  OutputQuota,
  Shutdown,
  Fault,
};
std::string_view to_string(CommandTerminationReason reason);
std::optional<CommandTerminationReason> parse_termination_reason(std::string_view text);

// One revision of a command's state (body of POST /v1/computer/command-events).
struct CommandStateReport {
  std::string event_id;
  std::string command_id;
  std::string origin_invocation_id;
  CommandOwner owner;
  std::uint32_t revision = 0;
  std::string stable_key;
  std::string cursor;
  CommandState state = CommandState::Running;
  bool tree_stopped = false;
  std::optional<std::int32_t> exit_code;
  std::optional<CommandTerminationReason> reason;
  std::string output_file;

  nlohmann::ordered_json to_json() const;
  // exit_code and reason may be absent (read as null); the rest is required.
  static Decoded<CommandStateReport> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandStateReport&, const CommandStateReport&) = default;
};

// The server's acknowledgement of a CommandStateReport.
struct CommandEventAck {
  std::string stable_key;
  std::string command_id;
  std::uint32_t revision = 0;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandEventAck> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandEventAck&, const CommandEventAck&) = default;
};

// Body of POST /v1/computer/command-recovery: {"commands": [report, ...]}.
struct CommandRecovery {
  std::vector<CommandStateReport> commands;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandRecovery> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandRecovery&, const CommandRecovery&) = default;
};

struct CommandStopRequest {
  std::string request_id;
  std::string command_id;
  CommandOwner owner;
  CommandTerminationReason reason = CommandTerminationReason::UserRequested;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandStopRequest> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandStopRequest&, const CommandStopRequest&) = default;
};

struct CommandStopOwnerRequest {
  std::string request_id;
  CommandOwner owner;
  CommandTerminationReason reason = CommandTerminationReason::UserRequested;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandStopOwnerRequest> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandStopOwnerRequest&, const CommandStopOwnerRequest&) = default;
};

struct CommandTransferRequest {
  std::string request_id;
  std::string command_id;
  std::string origin_invocation_id;
  CommandOwner expected_owner;
  CommandOwner new_owner;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandTransferRequest> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandTransferRequest&, const CommandTransferRequest&) = default;
};

enum class CommandStopStatus { Pending, Unknown, Stopped, AlreadyFinished };
std::string_view to_string(CommandStopStatus status);
std::optional<CommandStopStatus> parse_stop_status(std::string_view text);

struct CommandStopResult {
  std::string request_id;
  std::string command_id;
  CommandStopStatus status = CommandStopStatus::Pending;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandStopResult> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandStopResult&, const CommandStopResult&) = default;
};

enum class CommandTransferStatus { Pending, Unknown, Transferred, AlreadyTransferred };
std::string_view to_string(CommandTransferStatus status);
std::optional<CommandTransferStatus> parse_transfer_status(std::string_view text);

struct CommandTransferResult {
  std::string request_id;
  std::string command_id;
  std::string origin_invocation_id;
  CommandTransferStatus status = CommandTransferStatus::Pending;
  CommandOwner owner;
  std::uint32_t revision = 0;

  nlohmann::ordered_json to_json() const;
  static Decoded<CommandTransferResult> from_json(const nlohmann::json& value);
  friend bool operator==(const CommandTransferResult&, const CommandTransferResult&) = default;
};

// ---------------------------------------------------------------- environment

// Body of POST /v1/computer/environment. Absent members decode as null.
struct EnvironmentReport {
  std::uint32_t revision = 0;
  std::optional<std::string> os;
  std::optional<std::string> execution_kind;
  std::optional<std::string> shell;
  std::optional<std::string> path_style;
  std::optional<std::string> home_directory;

  nlohmann::ordered_json to_json() const;
  static Decoded<EnvironmentReport> from_json(const nlohmann::json& value);
  friend bool operator==(const EnvironmentReport&, const EnvironmentReport&) = default;
};

// ---------------------------------------------------------------- management

// The management operations, by their wire names ("files-list", ...).
class Operation {
 public:
  enum Value : std::uint8_t {
    CurrentDirectory,    // "current-directory"
    FilesList,           // "files-list"
    FilesSearch,         // "files-search"
    FileRead,            // "file-read"
    DirectoryCheck,      // "directory-check"
    FileSnapshot,        // "file-snapshot"
    FileStat,            // "file-stat"
    FileFind,            // "file-find"
    DirectoryCreate,     // "directory-create"
    FileReadComplete,    // "file-read-complete"
    FileWriteAtomic,     // "file-write-atomic"
  };

  constexpr Operation(Value value) : value_(value) {}  // NOLINT: an Operation is its value
  constexpr operator Value() const { return value_; }  // NOLINT: usable in switch

  // The operation named exactly (case-sensitively) by `text`, if any.
  static std::optional<Operation> parse(std::string_view text);
  std::string_view text() const;

 private:
  Value value_;
};

// A request of the service's user interface. Wire keys: requestId,
// operation, workingDirectory, params (optional; missing reads as null).
struct ManagementRequest {
  std::string request_id;
  std::string operation;  // as received; Operation::parse tells which
  std::string working_directory;
  nlohmann::json params;

  nlohmann::ordered_json to_json() const;
  static Decoded<ManagementRequest> from_json(const nlohmann::json& value);
  friend bool operator==(const ManagementRequest&, const ManagementRequest&) = default;
};

// {"result": result, "status": "completed"}
nlohmann::json completed(nlohmann::json result);
// {"error": {"code": code, "message": message, "retryable": false}, "status": "error"}
nlohmann::json failed(std::string_view code, std::string_view message);

// Body of POST /computer/management-result. Wire keys: requestId,
// operation, outcome, completedAt.
struct ManagementResult {
  std::string request_id;
  std::string operation;  // the operation text, or "command-stop", ...
  nlohmann::json outcome;  // completed(...) or failed(...)
  std::string completed_at;

  nlohmann::ordered_json to_json() const;
  static Decoded<ManagementResult> from_json(const nlohmann::json& value);
  friend bool operator==(const ManagementResult&, const ManagementResult&) = default;
};

// Operation texts of the management results that answer command requests.
inline constexpr std::string_view kCommandStopOperation = "command-stop";
inline constexpr std::string_view kCommandStopOwnerOperation = "command-stop-owner";
inline constexpr std::string_view kCommandTransferOperation = "command-transfer";

// ---------------------------------------------------------------- text

// Compact JSON text of an encoded record; the error is the encoder's text
// (a string member that is not valid UTF-8).
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value);

// Parses `text` strictly (repeated keys refused) and decodes it as T.
template <typename T>
Decoded<T> decode(std::string_view text) {
  auto value = json_read::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return T::from_json(*value);
}

}  // namespace computer::protocol
