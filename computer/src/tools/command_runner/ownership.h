// The command ownership ledger: per owned command, who owns it, which
// invocation started it, the latest state report made about it and the last
// ownership transfer. Its numbered state reports wait in event files until
// the server acknowledges them.
//
// Files in the command directory (ids are UUIDs):
//   owner-<id>.json                 the owner record (JSON object, keys sorted)
//   event-<id>-<revision>.json      one unacknowledged CommandStateReport
//   transfer-<id>-<sha256>.json     the receipt of one transfer request
//   committed-command-<id>.json     "durable-tree-terminal": the end is durable
//
// Every function is blocking and meant for the blocking pool. Read-modify-write
// sequences of an owner record (report, acknowledge, apply_transfer) hold one
// process-wide lock; the others create files exclusively or only read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "tools/error.h"

namespace computer::tools::command_runner::ownership {

inline constexpr std::string_view kCommitMarker = "durable-tree-terminal";
inline constexpr std::string_view kFaultError = "fault";

// The ledger lock. A std::mutex cannot be poisoned: an exception thrown while
// it is held unwinds the guard, so taking it never fails.
std::unique_lock<std::mutex> lock();

// Each state's lowest revision: running 1, stop_requested 2, terminal 3,
// unknown 4, so that a later state always outnumbers an earlier one.
std::uint32_t minimum_revision(protocol::CommandState state);

// The wire reason for a command's recorded error text; none without error.
std::optional<protocol::CommandTerminationReason> reason_for(const std::optional<std::string>& error);

// owner-<id>.json in `directory`; "invalid command identity" for a non-UUID.
ToolResult<std::string> path(const std::string& directory, std::string_view id);

// The owner as a JSON object with exactly agentId, appId, subjectId, threadId;
// each must be non-blank and at most 512 bytes (stored untrimmed).
ToolResult<nlohmann::json> normalize(const nlohmann::json& owner);

// Durable replacement of `target` by the compact JSON of `value`.
ToolResult<void> store(const std::string& target, const nlohmann::json& value);

// Creates the owner record of a new command; fails if one exists already.
ToolResult<void> persist(const std::string& directory, std::string_view id, const nlohmann::json& owner,
                         std::string_view output_file, std::string_view cwd, std::uint64_t preview_bytes,
                         const std::optional<std::string>& source_invocation_id);

// Nothing when `owner` may act on the command, else "command owner mismatch".
// While a transfer awaits the server's confirmation its previous owner keeps
// access beside the new one.
ToolResult<void> check(const std::string& directory, std::string_view id, const nlohmann::json& owner);

// Ids of the commands `owner` may act on, sorted ascending.
ToolResult<std::vector<std::string>> list(const std::string& directory, const nlohmann::json& owner);

// Makes a state report (and its event file) for the command, unless the latest
// report already says the same, which is then reused with its revision.
ToolResult<protocol::CommandStateReport> report_inner(const std::string& directory, std::string_view id,
                                                      protocol::CommandState state, std::uint32_t minimum_revision,
                                                      bool tree_stopped, std::optional<std::int32_t> exit_code,
                                                      const std::optional<std::string>& error,
                                                      std::string_view output_file);
// report_inner under the ledger lock.
ToolResult<void> report(const std::string& directory, std::string_view id, protocol::CommandState state,
                        std::uint32_t minimum_revision, bool tree_stopped, std::optional<std::int32_t> exit_code,
                        const std::optional<std::string>& error, std::string_view output_file);

// Every report waiting in an event file, by command id and then revision. An
// unreadable event file is moved aside to "<name>.corrupt" with a log line.
ToolResult<std::vector<protocol::CommandStateReport>> pending(const std::string& directory);

// The server acknowledged `report`: its event file goes, and a pending
// transfer that it announces (or supersedes) is confirmed.
ToolResult<void> acknowledge(const std::string& directory, const protocol::CommandStateReport& report);

// Publishes the commit marker (an existing one is kept).
ToolResult<void> commit(const std::string& directory, std::string_view id);

// Brings every owned command to a terminal report plus commit marker when its
// finished record exists, else to an unknown report ("fault"). A record that
// cannot be settled is skipped with a log line.
ToolResult<void> recover(const std::string& directory);

struct Unresolved {
  std::string id;
  std::string output_file;
  std::string cwd;
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};
// Owned commands without commit marker, by id. Unreadable records are skipped
// with a log line.
ToolResult<std::vector<Unresolved>> unresolved(const std::string& directory);

// What the ledger of `directory` still owes the server, counted read-only:
// nothing is created, moved or logged, so it may run beside the process that
// owns the home. A missing directory owes nothing.
struct Backlog {
  std::size_t reports = 0;        // event files waiting for the server's acknowledgement
  std::size_t open_commands = 0;  // owned commands whose end is not durable yet
};
ToolResult<Backlog> backlog(const std::string& directory);

// ---------------------------------------------------------------- transfers

// The durable receipt of one transfer request.
struct TransferReceipt {
  protocol::CommandTransferRequest request;
  std::uint32_t previous_revision = 0;  // latest revision before the transfer
  std::uint32_t revision = 0;           // revision of the announcing report
  bool confirmed = false;               // the server acknowledged that report

  nlohmann::ordered_json to_json() const;
  static protocol::Decoded<TransferReceipt> from_json(const nlohmann::json& value);
  friend bool operator==(const TransferReceipt&, const TransferReceipt&) = default;
};

// transfer-<command id>-<sha256 of request_id>.json in `directory`.
ToolResult<std::string> receipt_path(const std::string& directory, const protocol::CommandTransferRequest& request);

// The answer a receipt gives: pending (old owner, previous revision) until
// confirmed, then transferred, or already_transferred on a replay.
protocol::CommandTransferResult result(const TransferReceipt& receipt, bool replay);

// Moves a running command to `request.new_owner`. `live` tells whether the
// command still runs in this process. Takes the ledger lock.
ToolResult<protocol::CommandTransferResult> apply_transfer(const std::string& directory,
                                                           const protocol::CommandTransferRequest& request,
                                                           bool live);

}  // namespace computer::tools::command_runner::ownership
