#include "tools/computer_tools.h"

#include <exception>
#include <utility>

namespace computer::tools {

namespace {

using execution_ledger::ExecutionLedger;

// Receipts are recovered in bounded passes so that one pass never copies the
// ids of the whole ledger.
constexpr std::size_t kRecoveryPass = 64;

}  // namespace

LockedLedger::LockedLedger(std::unique_lock<std::mutex> lock, ExecutionLedger& ledger,
                           std::atomic<bool>& poisoned)
    : lock_(std::move(lock)),
      ledger_(&ledger),
      poisoned_(&poisoned),
      exceptions_at_entry_(std::uncaught_exceptions()) {}

LockedLedger::LockedLedger(LockedLedger&& other) noexcept
    : lock_(std::move(other.lock_)),
      ledger_(other.ledger_),
      poisoned_(std::exchange(other.poisoned_, nullptr)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

LockedLedger::~LockedLedger() {
  // Released by unwinding: the holder failed part-way through its change.
  if (poisoned_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    poisoned_->store(true, std::memory_order_release);
  }
}

ToolResult<std::shared_ptr<ComputerTools>> ComputerTools::open(ComputerToolsOptions options) {
  auto ledger = ExecutionLedger::open(options.state_directory, options.monotonic_clock);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  return std::make_shared<ComputerTools>(std::move(*ledger), std::move(options));
}

ComputerTools::ComputerTools(ExecutionLedger ledger, ComputerToolsOptions options)
    : options_(std::move(options)), ledger_(std::move(ledger)) {
  if (!options_.wall_clock) options_.wall_clock = payload::now_unix_ms;
  pending_.store(ledger_.pending_count(), std::memory_order_release);
}

ToolResult<LockedLedger> ComputerTools::ledger() {
  std::unique_lock lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire)) {
    return std::unexpected(ToolError::failed(std::string(kLedgerPoisoned)));
  }
  return LockedLedger(std::move(lock), ledger_, poisoned_);
}

void ComputerTools::refresh_pending(const LockedLedger& locked) {
  pending_.store(locked->pending_count(), std::memory_order_release);
}

ToolResult<InvocationAction> ComputerTools::begin(const ToolExecutionPayload& payload) {
  // One hold of the lock for the whole decision: an acknowledged receipt must
  // not be deleted by the outbox between reading it and queueing it again.
  auto locked = ledger();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto prepared = (*locked)->prepare(payload);
  refresh_pending(*locked);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  if (std::holds_alternative<execution_ledger::Running>(*prepared)) return action::Running{};
  if (std::holds_alternative<execution_ledger::Interrupted>(*prepared)) {
    return action::Interrupted{};
  }
  if (std::holds_alternative<execution_ledger::Fresh>(*prepared)) {
    if (!payload.deadline_elapsed(options_.wall_clock())) return action::Execute{};
    nlohmann::json outcome = error::uncertain_outcome(std::string(kExpiredBeforeExecution));
    if (auto completed = (*locked)->complete(payload.invocation_id, outcome); !completed) {
      return std::unexpected(std::move(completed.error()));
    }
    return action::Settle{payload::settlement_body(payload, outcome)};
  }

  auto& completed = std::get<execution_ledger::Completed>(*prepared);
  if (completed.upload_acknowledged) {
    // Delivered again after the server took it: post the stored outcome again.
    auto again = (*locked)->complete(payload.invocation_id, completed.outcome);
    refresh_pending(*locked);
    if (!again) return std::unexpected(std::move(again.error()));
  }
  return action::Settle{payload::settlement_body(payload, completed.outcome)};
}

ToolResult<nlohmann::json> ComputerTools::settle(const ToolExecutionPayload& payload,
                                                 nlohmann::json outcome) {
  {
    auto locked = ledger();
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto completed = (*locked)->complete(payload.invocation_id, outcome);
    refresh_pending(*locked);
    if (!completed) return std::unexpected(std::move(completed.error()));
  }
  return payload::settlement_body(payload, outcome);
}

ToolResult<std::vector<RecoverySettlement>> ComputerTools::pending_page(
    std::optional<std::string> after, std::size_t max) {
  std::vector<execution_ledger::PendingUpload> due;
  {
    auto locked = ledger();
    if (!locked) return std::unexpected(std::move(locked.error()));
    due = (*locked)->due_uploads(after, max);
  }
  // The bodies are built from copies, outside the lock.
  std::vector<RecoverySettlement> page;
  page.reserve(due.size());
  for (auto& upload : due) {
    auto parsed = ToolExecutionPayload::parse_request(upload.invocation.request);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    page.push_back(RecoverySettlement{std::move(upload.invocation_id),
                                      payload::settlement_body(*parsed, upload.invocation.result)});
  }
  return page;
}

ToolResult<void> ComputerTools::acknowledge_upload(const std::string& invocation_id) {
  auto locked = ledger();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto acknowledged = (*locked)->acknowledge_upload(invocation_id);
  refresh_pending(*locked);
  return acknowledged;
}

ToolResult<void> ComputerTools::acknowledge(const std::string& invocation_id) {
  auto locked = ledger();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto acknowledged = (*locked)->acknowledge_result(invocation_id);
  refresh_pending(*locked);
  return acknowledged;
}

ToolResult<void> ComputerTools::upload_failed(const std::string& invocation_id) {
  auto locked = ledger();
  if (!locked) return std::unexpected(std::move(locked.error()));
  (*locked)->upload_failed(invocation_id);
  return {};
}

ToolResult<void> ComputerTools::recover_outbox() {
  auto locked = ledger();
  if (!locked) return std::unexpected(std::move(locked.error()));
  ExecutionLedger& ledger = **locked;
  ToolResult<void> recovered;
  std::optional<std::string> last;
  while (recovered) {
    std::vector<std::string> batch = ledger.recovery_batch(last, kRecoveryPass);
    if (batch.empty()) break;
    for (const std::string& id : batch) {
      const auto& stored = ledger.receipts().at(id).result;
      nlohmann::json outcome =
          stored ? *stored : error::uncertain_outcome(std::string(kRestartedWhileRunning));
      recovered = ledger.complete(id, std::move(outcome));
      if (!recovered) break;
    }
    last = batch.back();
  }
  // Completions made before an error stay; the counter must reflect them.
  refresh_pending(*locked);
  return recovered;
}

}  // namespace computer::tools
