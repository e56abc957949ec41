#include "tools/computer_tools.h"

#include <exception>
#include <utility>

namespace computer::tools {

namespace {

using execution_ledger::ExecutionLedger;

// Receipts are recovered in bounded passes, each one batch of writes that
// shares its flushes, so that one pass never copies the ids of the whole
// ledger and 10,000 receipts need a few dozen flushes, not 10,000.
constexpr std::size_t kRecoveryPass = 512;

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
  if (poisoned()) return poisoned_error();
  return LockedLedger(std::move(lock), ledger_, poisoned_);
}

std::unexpected<ToolError> ComputerTools::poisoned_error() {
  return std::unexpected(ToolError::failed(std::string(kLedgerPoisoned)));
}

void ComputerTools::refresh_pending() { pending_.store(ledger_.pending_count(), std::memory_order_release); }

ToolResult<InvocationAction> ComputerTools::begin(const ToolExecutionPayload& payload) {
  if (poisoned()) return poisoned_error();
  // One turn for the whole decision: an acknowledged receipt must not be
  // retired by the outbox between reading it and queueing it again.
  auto turn = ledger_.turn(payload.invocation_id);
  auto prepared = ledger_.prepare(turn, payload);
  refresh_pending();
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  if (std::holds_alternative<execution_ledger::Running>(*prepared)) return action::Running{};
  if (std::holds_alternative<execution_ledger::Interrupted>(*prepared)) {
    return action::Interrupted{};
  }
  if (auto* unwritten = std::get_if<execution_ledger::NotWritten>(&*prepared)) {
    return action::Retry{std::move(unwritten->error)};
  }
  if (std::holds_alternative<execution_ledger::Fresh>(*prepared)) {
    if (!payload.deadline_elapsed(options_.wall_clock())) return action::Execute{};
    nlohmann::json outcome = error::uncertain_outcome(std::string(kExpiredBeforeExecution));
    auto completed = ledger_.complete(turn, outcome);
    refresh_pending();
    if (!completed) return std::unexpected(std::move(completed.error()));
    return action::Settle{payload::settlement_body(payload, outcome)};
  }

  auto& completed = std::get<execution_ledger::Completed>(*prepared);
  if (completed.upload_acknowledged) {
    // Delivered again after the server took it: post the stored outcome again.
    auto again = ledger_.complete(turn, completed.outcome);
    refresh_pending();
    if (!again) return std::unexpected(std::move(again.error()));
  }
  return action::Settle{payload::settlement_body(payload, completed.outcome)};
}

ToolResult<nlohmann::json> ComputerTools::settle(const ToolExecutionPayload& payload,
                                                 nlohmann::json outcome) {
  if (poisoned()) return poisoned_error();
  auto completed = ledger_.complete(payload.invocation_id, outcome);
  refresh_pending();
  if (!completed) return std::unexpected(std::move(completed.error()));
  return payload::settlement_body(payload, outcome);
}

ToolResult<std::vector<RecoverySettlement>> ComputerTools::pending_page(
    std::optional<std::string> after, std::size_t max) {
  if (poisoned()) return poisoned_error();
  // Outcomes kept in memory after a failed write become due once written.
  ledger_.retry_unwritten();
  refresh_pending();
  std::vector<execution_ledger::PendingUpload> due = ledger_.due_uploads(after, max);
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
  auto acknowledged = ledger_.acknowledge_upload(invocation_id);
  refresh_pending();
  return acknowledged;
}

ToolResult<void> ComputerTools::acknowledge(const std::string& invocation_id) {
  auto acknowledged = ledger_.acknowledge_result(invocation_id);
  refresh_pending();
  return acknowledged;
}

ToolResult<void> ComputerTools::upload_failed(const std::string& invocation_id) {
  ledger_.upload_failed(invocation_id);
  return {};
}

void ComputerTools::prune_recorded() { ledger_.prune_recorded(); }

ToolResult<void> ComputerTools::recover_outbox() {
  if (poisoned()) return poisoned_error();
  // Runs before anything else uses the ledger, so its receipts can be read
  // directly. Each pass is committed as one batch of writes.
  ToolResult<void> recovered;
  std::optional<std::string> last;
  while (recovered) {
    std::vector<std::string> batch = ledger_.recovery_batch(last, kRecoveryPass);
    if (batch.empty()) break;
    std::vector<std::pair<std::string, nlohmann::json>> outcomes;
    outcomes.reserve(batch.size());
    for (const std::string& id : batch) {
      const auto& stored = ledger_.receipts().at(id).result;
      outcomes.emplace_back(id, stored ? *stored : error::uncertain_outcome(std::string(kRestartedWhileRunning)));
    }
    recovered = ledger_.complete_all(std::move(outcomes));
    last = batch.back();
  }
  // Completions made before an error stay; the counter must reflect them.
  refresh_pending();
  return recovered;
}

}  // namespace computer::tools
