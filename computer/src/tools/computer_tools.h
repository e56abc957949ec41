// ComputerTools: the one way into the execution ledger. It decides at the
// start of each invocation whether the tool runs (`begin`), records outcomes
// (`settle`), and serves the settlement outbox (`pending_page`,
// `acknowledge_upload`, `acknowledge`, `upload_failed`, `recover_outbox`).
//
// Every operation is blocking (it may write and flush receipts): call it on a
// worker thread, through blocking::run_ledger. The ledger's own lock guards
// only its memory; writes of different invocations overlap and share their
// flushes, writes of one invocation happen in order. No operation waits
// while a tool runs or the network is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/error.h"
#include "tools/execution_ledger.h"
#include "tools/payload.h"

namespace computer::tools {

inline constexpr std::string_view kExpiredBeforeExecution =
    "Invocation expired before execution began";
inline constexpr std::string_view kRestartedWhileRunning =
    "Computer restarted while the invocation was running";
inline constexpr std::string_view kLedgerPoisoned = "execution ledger is poisoned";

// Wall clock in milliseconds since the Unix epoch (0 before it).
using WallClock = std::function<std::uint64_t()>;

struct ComputerToolsOptions {
  // The ledger directory ("executions" under the Computer home).
  std::string state_directory;
  // Read for invocation deadlines; defaults to the system clock.
  WallClock wall_clock;
  // Measures the settlement back-off; defaults to the steady clock.
  execution_ledger::Clock monotonic_clock;

  // Where the command runner keeps its files. The runner itself is built over
  // this directory separately until it joins the facade.
  std::string command_directory() const { return state_directory + "/commands"; }
};

// What `begin` decided for one delivery of an invocation.
namespace action {
struct Execute {};  // run the tool now, then `settle`
struct Settle {     // run nothing; this settlement is pending in the ledger
  nlohmann::json body;
};
struct Running {};      // executing in this process already: ignore the delivery
struct Interrupted {};  // cut short by a previous process: `recover_outbox` settles it
struct Retry {          // its receipt could not be written: nothing ran; begin again later
  ToolError error;
};
}  // namespace action
using InvocationAction =
    std::variant<action::Execute, action::Settle, action::Running, action::Interrupted, action::Retry>;

// A settlement due for upload: the invocation and the body to post.
struct RecoverySettlement {
  std::string invocation_id;
  nlohmann::json body;
};

// The ledger with its lock held. An exception that leaves while the lock is
// held poisons it: the ledger may be half-changed, so no later call uses it.
class LockedLedger {
 public:
  LockedLedger(std::unique_lock<std::mutex> lock, execution_ledger::ExecutionLedger& ledger,
               std::atomic<bool>& poisoned);
  LockedLedger(LockedLedger&& other) noexcept;
  LockedLedger& operator=(LockedLedger&&) = delete;
  ~LockedLedger();

  execution_ledger::ExecutionLedger& operator*() const { return *ledger_; }
  execution_ledger::ExecutionLedger* operator->() const { return ledger_; }

 private:
  std::unique_lock<std::mutex> lock_;
  execution_ledger::ExecutionLedger* ledger_;
  std::atomic<bool>* poisoned_;  // null once moved from
  int exceptions_at_entry_;
};

class ComputerTools {
 public:
  // Opens (creating) the ledger in options.state_directory. Blocking.
  static ToolResult<std::shared_ptr<ComputerTools>> open(ComputerToolsOptions options);

  ComputerTools(execution_ledger::ExecutionLedger ledger, ComputerToolsOptions options);
  ComputerTools(const ComputerTools&) = delete;
  ComputerTools& operator=(const ComputerTools&) = delete;

  const ComputerToolsOptions& options() const { return options_; }

  // Receipts not yet acknowledged by the server; read without the lock.
  std::uint64_t pending_count() const { return pending_.load(std::memory_order_acquire); }

  // The ledger, locked against other holders of this accessor until the
  // result is dropped, or "execution ledger is poisoned". For inspection and
  // tests; the operations below do not take this lock. The pending counter
  // is not refreshed for changes made here.
  ToolResult<LockedLedger> ledger();

  // Records a new invocation as running before it executes (Execute), or
  // answers a known one: its stored outcome (Settle, queued for upload
  // again), Running, or Interrupted. A deadline already passed settles a new
  // invocation as uncertain without running it.
  ToolResult<InvocationAction> begin(const ToolExecutionPayload& payload);

  // Records the outcome of an executed invocation; returns its settlement body.
  ToolResult<nlohmann::json> settle(const ToolExecutionPayload& payload, nlohmann::json outcome);

  // Up to `max` settlements due for upload now, in invocation-id order after
  // `after` (or from the first). Fails if a stored request no longer parses.
  ToolResult<std::vector<RecoverySettlement>> pending_page(std::optional<std::string> after,
                                                           std::size_t max);

  // The server took the settlement (answered with a receipt).
  ToolResult<void> acknowledge_upload(const std::string& invocation_id);
  // The server recorded the settlement: the receipt is deleted.
  ToolResult<void> acknowledge(const std::string& invocation_id);
  // The upload failed: the receipt waits for its back-off.
  ToolResult<void> upload_failed(const std::string& invocation_id);

  // At start-up: completes every receipt left running (uncertain) or
  // acknowledged but unrecorded (its stored outcome), so that the outbox
  // posts each again. Walks in passes of 512, each one batch of writes.
  ToolResult<void> recover_outbox();

  // Removes recorded receipts past their retention. Best effort.
  void prune_recorded();

 private:
  void refresh_pending();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  static std::unexpected<ToolError> poisoned_error();

  ComputerToolsOptions options_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  execution_ledger::ExecutionLedger ledger_;  // synchronised within; mutex_ serves ledger() only
  std::atomic<std::uint64_t> pending_{0};
  // The command runner joins here when it exists; it is built over
  // options_.command_directory().
};

}  // namespace computer::tools
