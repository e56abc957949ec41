// ExecutionLedger: the durable record of every tool invocation.
//
// Each invocation is written to disk as a Receipt before its tool runs,
// rewritten with its outcome when it finishes, marked when the server has
// taken the settlement, and deleted when the server has recorded it. One file
// per invocation, "<sha256 of the id>.json", compact JSON with the members in
// the order version, fingerprint, invocationId, toolName, request, state,
// result. Every change reaches the disk before the in-memory map changes, so
// that after any failure the map and the files agree.
//
// The ledger has no lock of its own: its one owner (the ComputerTools facade)
// calls every operation with its lock held, on a thread where blocking is
// allowed. No two processes may use one directory at a time (the instance
// locks of the home directory guarantee that).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/error.h"
#include "tools/payload.h"

namespace computer::tools::execution_ledger {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;
// The monotonic clock the back-off is measured on; tests inject their own.
using Clock = std::function<Instant()>;

// Format version of the receipts this program creates.
inline constexpr std::uint32_t kReceiptVersion = 2;

enum class ReceiptState {
  Running,             // "running": written before the tool runs
  ExecutionCompleted,  // "execution_completed": has an outcome to deliver
  UploadAcknowledged,  // "upload_acknowledged": the server took the settlement
  Other,               // any other text found in a file (treated like running)
};

// The file text of a state ("running", ...); for Other, `other_text`.
std::string_view state_text(ReceiptState state, std::string_view other_text = {});

struct Receipt {
  std::uint32_t version = kReceiptVersion;  // a rewrite keeps the value read
  std::string fingerprint;                  // 64 lower-case hex digits
  std::string invocation_id;
  std::string tool_name;
  nlohmann::json request;  // the payload's whole request object
  ReceiptState state = ReceiptState::Running;
  std::string other_state;               // the text read when state is Other
  std::optional<nlohmann::json> result;  // the outcome object; absent while running
  // In memory only: failed settlement uploads since the last completion, and
  // the earliest time of the next upload (absent: now).
  std::uint32_t upload_attempts = 0;
  std::optional<Instant> next_upload;
  // In memory only: the newest state is not yet on disk (its write failed
  // and is retried); and the server has recorded the settlement.
  bool unwritten = false;
  bool recorded = false;

  // True when the receipt waits for an upload at `now` (completed, no back-off pending).
  bool due_for_upload(Instant now) const;
};

// (request, result) of a receipt in state "execution_completed": what a
// settlement body is built from.
struct CompletedInvocation {
  nlohmann::json request;
  nlohmann::json result;  // JSON null when the receipt has none
};

struct PendingUpload {
  std::string invocation_id;
  CompletedInvocation invocation;
};

// Results of `prepare`.
struct Fresh {};           // a new "running" receipt was written: run the tool
struct Running {};         // executing in this process already: nothing to do
struct Interrupted {};     // "running" since a previous process: recovery settles it
struct Completed {         // has an outcome already
  nlohmann::json outcome;  // JSON null when the receipt has none
  bool upload_acknowledged = false;
};
struct NotWritten {        // a new invocation whose receipt could not be written: nothing may run yet
  ToolError error;
};
using Preparation = std::variant<Fresh, Running, Interrupted, Completed, NotWritten>;

// The wait before the next settlement upload after `attempts` failed ones:
// 100 ms x 2^attempts, at most 30 s (100, 200, 400 ... 25,600, then 30,000 ms).
std::chrono::milliseconds upload_delay(std::uint32_t attempts);

// "<sha256 hex of the id>.json"
std::string receipt_file_name(std::string_view invocation_id);

// The canonical JSON text of a value (keys in byte order, no whitespace,
// exact number format) and the SHA-256 hex digest of it.
std::string canonical(const nlohmann::json& value);
std::string fingerprint(const nlohmann::json& value);

// Creates `path` and its missing parents (0777 before the umask) and makes
// it private (0700); an existing directory must be trusted as the home is
// (home_trust::prepare_directory).
ToolResult<void> create_private_directory(const std::string& path);

// The receipt file's content. Fails with "unencodable receipt: <description>".
ToolResult<std::string> encode(const Receipt& receipt);
// Reads a receipt file's content; the error is the reader's description.
std::expected<Receipt, std::string> decode(std::string_view text);

class ReceiptStore;

// The receipts in `directory` whose outcome the server has not taken yet:
// every "*.json" receipt but those in state "upload_acknowledged". A receipt
// that cannot be read counts too, since its fate is unknown. Read-only (no
// file is moved aside, created or deleted), so it may run beside the process
// that owns the ledger; a missing directory holds none.
ToolResult<std::size_t> count_waiting(const std::string& directory);

// How long recorded receipts are kept, so that an invocation delivered again
// after the server recorded it is answered from its stored outcome.
inline constexpr std::chrono::hours kRecordedRetention{24 * 7};

class ExecutionLedger {
 public:
  // Creates the directory (private) and loads every "*.json" receipt in it.
  // A file that is not a readable receipt is moved aside to "<name>.corrupt"
  // (one line on standard error names it) and the ledger opens without it.
  // Then removes the temporaries of writers that no longer run and prunes
  // recorded receipts older than kRecordedRetention. Fails with the
  // converted system error. `clock` defaults to the steady clock.
  static ToolResult<ExecutionLedger> open(const std::string& directory, Clock clock = {});

  ExecutionLedger(ExecutionLedger&&) noexcept;
  ExecutionLedger& operator=(ExecutionLedger&&) noexcept;
  ~ExecutionLedger();

  // Writes one receipt durably (temporary, flush, rename, directory flush).
  static ToolResult<void> persist(const std::string& directory, const Receipt& receipt);

  // The exclusive right to change one invocation's receipt. Changes of one
  // invocation happen one after another, in the order their turns were
  // taken; other invocations go on meanwhile, and their writes share
  // flushes. Held by one thread; released when dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    const std::string& invocation_id() const { return id_; }

   private:
    friend class ExecutionLedger;
    Turn(ExecutionLedger& ledger, std::string id) : ledger_(&ledger), id_(std::move(id)) {}
    ExecutionLedger* ledger_;
    std::string id_;
  };
  // Waits until no one else holds the invocation's turn, then takes it.
  Turn turn(const std::string& invocation_id);

  // New invocation: writes a "running" receipt (Fresh). Known one: Running,
  // Interrupted or Completed; one recorded by the server within the
  // retention is Completed with upload_acknowledged set. Same id with
  // another fingerprint: "conflicting invocation payload: <id>", nothing
  // changes. A new receipt that cannot be written is NotWritten: nothing
  // may run, and nothing is kept.
  ToolResult<Preparation> prepare(const ToolExecutionPayload& payload);
  ToolResult<Preparation> prepare(Turn& turn, const ToolExecutionPayload& payload);

  // The receipt becomes "execution_completed" with `outcome`, resetting the
  // back-off. Unknown id: "unknown invocation: <id>". When the write fails,
  // the outcome is kept in memory (a delivery meanwhile is Running, and it
  // is not uploaded) and written again later by retry_unwritten.
  ToolResult<void> complete(const std::string& invocation_id, nlohmann::json outcome);
  ToolResult<void> complete(Turn& turn, nlohmann::json outcome);
  // complete() of many receipts, committed as one batch (recovery).
  ToolResult<void> complete_all(std::vector<std::pair<std::string, nlohmann::json>> outcomes);

  // The server took the settlement: "upload_acknowledged". No receipt or a
  // running one: nothing happens. A failed write is kept and retried.
  ToolResult<void> acknowledge_upload(const std::string& invocation_id);

  // The server recorded the settlement: the receipt leaves the ledger and is
  // moved into recorded/. No receipt or a running one: nothing happens. A
  // failed move is kept and retried.
  ToolResult<void> acknowledge_result(const std::string& invocation_id);

  // In memory only: the next upload waits 100 ms x 2^attempts, at most 30 s.
  void upload_failed(const std::string& invocation_id);

  // Writes again what is kept only in memory, when its retry is due (1 s,
  // doubling to 30 s while writes keep failing). One line on standard error
  // per kind of failure, not per attempt.
  void retry_unwritten();
  // Removes recorded receipts older than kRecordedRetention. Best effort.
  void prune_recorded();

  // Receipts that still need work: not "upload_acknowledged", not recorded.
  std::size_t pending_count() const;
  // Receipts whose newest state is only in memory.
  std::size_t unwritten_count() const;

  // Receipts by invocation id, in byte order of the ids. REQUIRES: no change
  // under way (tests, start-up).
  const std::map<std::string, Receipt>& receipts() const;
  // Ids whose receipt was "running" (or of an unknown state) when the ledger
  // was opened and has not been completed or deleted since. REQUIRES as receipts().
  const std::set<std::string>& interrupted() const;
  const std::string& directory() const;
  Instant now() const;

  // Up to `max` receipts due for upload now (durable, completed, no back-off
  // pending), in id order, after `after` (or from the first).
  std::vector<PendingUpload> due_uploads(std::optional<std::string_view> after, std::size_t max) const;
  // Up to `max` ids, in order after `after` (or from the first), whose state
  // is "running", unknown or "upload_acknowledged": what a restart settles again.
  std::vector<std::string> recovery_batch(std::optional<std::string_view> after, std::size_t max) const;

 private:
  struct State;
  explicit ExecutionLedger(std::unique_ptr<State> state);
  void release(const std::string& invocation_id);
  // REQUIRES: the caller holds the turn of every id of `outcomes`.
  ToolResult<void> complete_turns(std::vector<std::pair<std::string, nlohmann::json>> outcomes);

  std::unique_ptr<State> state_;
};

}  // namespace computer::tools::execution_ledger
