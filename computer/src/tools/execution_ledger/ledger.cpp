// The life cycle of receipts: prepare, complete, acknowledge, back-off.
//
// The in-memory state is guarded by one mutex that is never held while a
// file is written. A change of one invocation runs under that invocation's
// turn: decide under the mutex, write without it, then apply the decision
// under the mutex again, so that the map changes only after the disk did
// (or, when the write failed, is marked as ahead of the disk and retried).
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "log_line.h"
#include "tools/execution_ledger.h"
#include "tools/execution_ledger/receipt_store.h"
#include "tools/execution_ledger/storage.h"

namespace computer::tools::execution_ledger {

namespace {

// Bounds of the settlement upload back-off used by upload_delay: first wait and cap.
constexpr std::chrono::milliseconds kFirstUploadDelay{100};
constexpr std::chrono::milliseconds kLongestUploadDelay{30'000};
// Bounds of the retry of failed writes: the first retry comes 1 s after the first failure, then
// retry_unwritten doubles the wait up to 30 s.
constexpr std::chrono::milliseconds kFirstRetryDelay{1'000};
constexpr std::chrono::milliseconds kLongestRetryDelay{30'000};

// Iterator to the first receipt after `after`, or to the first one.
template <typename Map>
auto start_after(const Map& receipts, std::optional<std::string_view> after) {
  // upper_bound skips `after` itself, so a caller paging with the last id it got continues with
  // the next one, even if that id has left the map since.
  return after ? receipts.upper_bound(std::string(*after)) : receipts.begin();
}

// Running and Other have no outcome; open treats both as interrupted.
bool has_outcome(ReceiptState state) {
  return state == ReceiptState::ExecutionCompleted || state == ReceiptState::UploadAcknowledged;
}

// A whole-file write of the receipt under its hashed file name.
ReceiptChange write_of(const Receipt& receipt, std::string content) {
  return ReceiptChange{ReceiptChange::Kind::Write, receipt_file_name(receipt.invocation_id), std::move(content)};
}

}  // namespace

// All shared data sits behind the ledger's unique_ptr, so moving an ExecutionLedger leaves the
// mutex and condition variable in place; the fields after store are guarded by mutex.
struct ExecutionLedger::State {
  std::string directory;
  Clock clock;
  std::unique_ptr<ReceiptStore> store;

  mutable std::mutex mutex;
  std::condition_variable turn_released;
  // turn() waits on turn_released until an id leaves this set; retry_unwritten also inserts ids
  // here while it writes them, so turns wait for that write.
  std::set<std::string> busy;  // invocations whose turn is held
  std::map<std::string, Receipt> receipts;
  std::set<std::string> interrupted;
  // Every change below keeps this set in step with the receipts' own `unwritten` flags.
  std::set<std::string> unwritten;  // receipts whose newest state is only in memory
  Instant next_retry{};
  std::chrono::milliseconds retry_delay = kFirstRetryDelay;
  std::set<std::string> reported_failures;  // failure texts already on standard error

  // REQUIRES: mutex is held. A write that failed: the state stays in memory
  // and is written again later; each kind of failure is reported once.
  void keep_unwritten(const std::string& invocation_id, const ToolError& error) {
    // Only the first unwritten receipt starts the timer; later ones join the pending retry instead
    // of pushing it back.
    if (unwritten.empty()) next_retry = clock() + retry_delay;
    unwritten.insert(invocation_id);
    report_failure(error);
  }

  // REQUIRES: mutex is held. One line per kind of failure, not per attempt.
  void report_failure(const ToolError& error) {
    // insert fails for a text seen before, so a repeating failure is logged once until a retry
    // round that leaves nothing unwritten clears the set.
    if (reported_failures.insert(error.text()).second) {
      log_line("computer could not write an execution receipt, keeping it in memory and retrying: " + error.text());
    }
  }
};

std::chrono::milliseconds upload_delay(std::uint32_t attempts) {
  // 100 ms doubles past 30 s at the 10th attempt (2^9 x 100 ms); from there
  // on the cap holds, and no shift can overflow.
  if (attempts >= 9) return kLongestUploadDelay;
  // Example: attempts 3 gives 100 << 3 = 800 ms, attempts 8 gives 25,600 ms, and 9 or more gives
  // 30,000 ms.
  return std::chrono::milliseconds(kFirstUploadDelay.count() << attempts);
}

ExecutionLedger::ExecutionLedger(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExecutionLedger::ExecutionLedger(ExecutionLedger&&) noexcept = default;
ExecutionLedger& ExecutionLedger::operator=(ExecutionLedger&&) noexcept = default;
ExecutionLedger::~ExecutionLedger() = default;

ToolResult<ExecutionLedger> ExecutionLedger::open(const std::string& directory, Clock clock) {
  // An empty clock means the real steady clock.
  if (!clock) clock = [] { return MonotonicClock::now(); };
  if (auto made = create_private_directory(directory); !made) return std::unexpected(made.error());
  // Receipts are read before abandoned temporaries are removed and before the store opens. Any
  // failure returns before a ledger exists, so no half-built ledger is handed out.
  auto receipts = storage::load_receipts(directory);
  if (!receipts) return std::unexpected(receipts.error());
  storage::remove_abandoned_temporaries(directory);
  auto store = ReceiptStore::open(directory);
  if (!store) return std::unexpected(store.error());

  auto state = std::make_unique<State>();
  state->directory = directory;
  state->clock = std::move(clock);
  state->store = std::move(*store);
  state->receipts = std::move(*receipts);
  // A receipt still running (or in a state this program does not know) was
  // cut short by the end of an earlier process.
  for (const auto& [id, receipt] : state->receipts) {
    // Example: a receipt left "running" by a crashed process lands here, and prepare answers
    // Interrupted for it instead of Running.
    if (!has_outcome(receipt.state)) state->interrupted.insert(id);
  }
  ExecutionLedger ledger(std::move(state));
  // prune_recorded returns nothing, so a problem while pruning cannot fail the open.
  ledger.prune_recorded();
  return ledger;
}

// Static: opens its own store on `directory` and changes no ledger's memory, so it works without
// an open ledger.
ToolResult<void> ExecutionLedger::persist(const std::string& directory, const Receipt& receipt) {
  auto content = encode(receipt);
  if (!content) return std::unexpected(content.error());
  auto store = ReceiptStore::open(directory);
  if (!store) return std::unexpected(store.error());
  return (*store)->apply(write_of(receipt, std::move(*content)));
}

// ------------------------------------------------------------ turns

ExecutionLedger::Turn::Turn(Turn&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), id_(std::move(other.id_)) {}

// A moved-from Turn has a null ledger_ and releases nothing, so only its last owner frees the id.
ExecutionLedger::Turn::~Turn() {
  if (ledger_ != nullptr) ledger_->release(id_);
}

ExecutionLedger::Turn ExecutionLedger::turn(const std::string& invocation_id) {
  std::unique_lock lock(state_->mutex);
  // The predicate is rechecked on every wake-up, so spurious wake-ups and several waiters for one
  // id are handled; waiters for other ids are never blocked.
  state_->turn_released.wait(lock, [&] { return !state_->busy.contains(invocation_id); });
  state_->busy.insert(invocation_id);
  return Turn(*this, invocation_id);
}

void ExecutionLedger::release(const std::string& invocation_id) {
  {
    std::lock_guard lock(state_->mutex);
    // Erased under the mutex, notified after unlocking; notify_all because waiters for different
    // ids share one condition variable.
    state_->busy.erase(invocation_id);
  }
  state_->turn_released.notify_all();
}

// ------------------------------------------------------------ changes

ToolResult<Preparation> ExecutionLedger::prepare(const ToolExecutionPayload& payload) {
  // The turn is held for the whole preparation and released when `held` goes out of scope.
  Turn held = turn(payload.invocation_id);
  return prepare(held, payload);
}

ToolResult<Preparation> ExecutionLedger::prepare(Turn& turn, const ToolExecutionPayload& payload) {
  const std::string& id = turn.invocation_id();
  // Hashed before locking, so a large request is not fingerprinted under the mutex.
  std::string print = fingerprint(payload.request);
  auto conflict = [&] { return std::unexpected(ToolError::failed("conflicting invocation payload: " + id)); };
  {
    std::lock_guard lock(state_->mutex);
    if (auto found = state_->receipts.find(id); found != state_->receipts.end()) {
      const Receipt& receipt = found->second;
      // The fingerprint is checked first, so a different payload reusing an id never receives the
      // stored outcome.
      if (receipt.fingerprint != print) return conflict();
      // Recorded receipts, including one whose move into recorded/ still waits for a retry, answer
      // as acknowledged.
      if (receipt.recorded) return Completed{receipt.result.value_or(nlohmann::json()), true};
      // An outcome that is not yet on disk is not delivered yet either.
      if (receipt.unwritten && receipt.state == ReceiptState::ExecutionCompleted) return Running{};
      if (has_outcome(receipt.state)) {
        return Completed{receipt.result.value_or(nlohmann::json()),
                         receipt.state == ReceiptState::UploadAcknowledged};
      }
      // Running from an earlier process is Interrupted; without that mark it runs in this process.
      if (state_->interrupted.contains(id)) return Interrupted{};
      return Running{};
    }
  }

  // Recorded by the server a while ago: answered from the stored outcome.
  auto recorded = state_->store->read_recorded(receipt_file_name(id));
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) {
    auto receipt = decode(**recorded);
    // A recorded file that decodes with another id or without an outcome falls through to a fresh
    // run.
    if (receipt && receipt->invocation_id == id && has_outcome(receipt->state)) {
      if (receipt->fingerprint != print) return conflict();
      // Put back into the map as recorded and acknowledged, without a write, so later deliveries
      // are answered from memory; pending_count and recovery_batch skip it.
      receipt->state = ReceiptState::UploadAcknowledged;
      receipt->recorded = true;
      nlohmann::json outcome = receipt->result.value_or(nlohmann::json());
      std::lock_guard lock(state_->mutex);
      state_->receipts.insert_or_assign(id, std::move(*receipt));
      return Completed{std::move(outcome), true};
    }
    // A recorded file that does not read back is of no use: a new run.
  }

  Receipt receipt;
  receipt.version = kReceiptVersion;
  receipt.fingerprint = std::move(print);
  receipt.invocation_id = id;
  receipt.tool_name = payload.tool_name;
  receipt.request = payload.request;
  receipt.state = ReceiptState::Running;
  auto content = encode(receipt);
  // An encoding failure is an error result, not NotWritten.
  if (!content) return std::unexpected(content.error());
  // Nothing runs unless its receipt is on disk.
  if (auto written = state_->store->apply(write_of(receipt, std::move(*content))); !written) {
    // The map is untouched, so the next delivery of this id is treated as new again.
    return NotWritten{std::move(written.error())};
  }
  std::lock_guard lock(state_->mutex);
  state_->receipts.insert_or_assign(id, std::move(receipt));
  return Fresh{};
}

ToolResult<void> ExecutionLedger::complete(const std::string& invocation_id, nlohmann::json outcome) {
  Turn held = turn(invocation_id);
  return complete(held, std::move(outcome));
}

ToolResult<void> ExecutionLedger::complete(Turn& turn, nlohmann::json outcome) {
  std::vector<std::pair<std::string, nlohmann::json>> one;
  one.emplace_back(turn.invocation_id(), std::move(outcome));
  return complete_turns(std::move(one));
}

ToolResult<void> ExecutionLedger::complete_all(std::vector<std::pair<std::string, nlohmann::json>> outcomes) {
  // Turns in id order, so that two multi-turn callers never wait for each other.
  std::ranges::sort(outcomes, {}, [](const auto& entry) { return entry.first; });
  std::vector<Turn> held;
  held.reserve(outcomes.size());
  // The turns live in `held` until complete_turns has returned.
  for (const auto& entry : outcomes) held.push_back(turn(entry.first));
  return complete_turns(std::move(outcomes));
}

ToolResult<void> ExecutionLedger::complete_turns(std::vector<std::pair<std::string, nlohmann::json>> outcomes) {
  std::vector<Receipt> updated;
  std::vector<ReceiptChange> changes;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, outcome] : outcomes) {
      auto found = state_->receipts.find(id);
      if (found == state_->receipts.end()) {
        // An unknown id stops the whole batch before any write, so nothing changes.
        return std::unexpected(ToolError::failed("unknown invocation: " + id));
      }
      // A copy: the map keeps the old state until the outcome of the write is known.
      Receipt next = found->second;
      next.state = ReceiptState::ExecutionCompleted;
      next.other_state.clear();
      next.result = std::move(outcome);
      // A new outcome starts a fresh upload back-off and is no longer recorded.
      next.upload_attempts = 0;
      next.next_upload.reset();
      next.recorded = false;
      updated.push_back(std::move(next));
    }
  }
  for (const Receipt& next : updated) {
    auto content = encode(next);
    if (!content) return std::unexpected(content.error());
    changes.push_back(write_of(next, std::move(*content)));
  }
  // One result per change, indexed in step with `updated`.
  std::vector<ToolResult<void>> written = state_->store->apply_each(std::move(changes));
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < updated.size(); ++i) {
    Receipt& next = updated[i];
    std::string id = next.invocation_id;
    // Stored even when the write failed. Memory then runs ahead of the disk: prepare answers
    // Running for it, and retry_unwritten writes it later.
    next.unwritten = !written[i];
    state_->receipts.insert_or_assign(id, std::move(next));
    // Cleared either way, since the receipt now has an outcome.
    state_->interrupted.erase(id);
    if (written[i]) {
      state_->unwritten.erase(id);
    } else {
      state_->keep_unwritten(id, written[i].error());
    }
  }
  return {};
}

ToolResult<void> ExecutionLedger::acknowledge_upload(const std::string& invocation_id) {
  Turn held = turn(invocation_id);
  Receipt next;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->receipts.find(invocation_id);
    // No receipt, no outcome yet, or already recorded: success without any change.
    if (found == state_->receipts.end() || !has_outcome(found->second.state) || found->second.recorded) return {};
    next = found->second;
  }
  // The back-off fields are kept; only the state changes.
  next.state = ReceiptState::UploadAcknowledged;
  next.other_state.clear();
  auto content = encode(next);
  if (!content) return std::unexpected(content.error());
  auto written = state_->store->apply(write_of(next, std::move(*content)));
  std::lock_guard lock(state_->mutex);
  // The same pattern as complete_turns: the map takes the new state whether or not it reached the
  // disk.
  next.unwritten = !written;
  state_->receipts.insert_or_assign(invocation_id, std::move(next));
  if (written) {
    state_->unwritten.erase(invocation_id);
  } else {
    state_->keep_unwritten(invocation_id, written.error());
  }
  return {};
}

ToolResult<void> ExecutionLedger::acknowledge_result(const std::string& invocation_id) {
  Turn held = turn(invocation_id);
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->receipts.find(invocation_id);
    if (found == state_->receipts.end() || !has_outcome(found->second.state) || found->second.recorded) return {};
  }
  // A Retire change moves the receipt file into recorded/ instead of writing it.
  ReceiptChange retire{ReceiptChange::Kind::Retire, receipt_file_name(invocation_id), {}};
  auto moved = state_->store->apply(std::move(retire));
  std::lock_guard lock(state_->mutex);
  if (moved) {
    // The receipt leaves every in-memory set once its file has moved.
    state_->receipts.erase(invocation_id);
    state_->interrupted.erase(invocation_id);
    state_->unwritten.erase(invocation_id);
    return {};
  }
  // No longer pending; the move into recorded/ is retried.
  Receipt& receipt = state_->receipts.at(invocation_id);
  // Recorded: pending_count and recovery_batch ignore it, prepare answers Completed, and
  // retry_unwritten retires it instead of writing it.
  receipt.recorded = true;
  receipt.unwritten = true;
  state_->keep_unwritten(invocation_id, moved.error());
  return {};
}

void ExecutionLedger::upload_failed(const std::string& invocation_id) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->receipts.find(invocation_id);
  if (found == state_->receipts.end()) return;
  Receipt& receipt = found->second;
  // The delay uses the count before incrementing, so the first failure waits 100 ms and the second
  // 200 ms.
  receipt.next_upload = state_->clock() + upload_delay(receipt.upload_attempts);
  // The count saturates rather than wrapping to zero.
  if (receipt.upload_attempts < std::numeric_limits<std::uint32_t>::max()) {
    ++receipt.upload_attempts;
  }
}

void ExecutionLedger::retry_unwritten() {
  std::vector<std::string> ids;
  std::vector<ReceiptChange> changes;
  {
    std::lock_guard lock(state_->mutex);
    // Nothing kept, or its retry is not due yet.
    if (state_->unwritten.empty() || state_->clock() < state_->next_retry) return;
    // Receipts being changed right now are skipped: that change writes them.
    for (const std::string& id : state_->unwritten) {
      // Each picked id is marked busy, so a turn taken meanwhile waits until this write is done.
      if (state_->busy.contains(id)) continue;
      const Receipt& receipt = state_->receipts.at(id);
      if (receipt.recorded) {
        changes.push_back(ReceiptChange{ReceiptChange::Kind::Retire, receipt_file_name(id), {}});
      } else {
        auto content = encode(receipt);
        if (!content) continue;  // encoded once already; cannot fail now
        changes.push_back(write_of(receipt, std::move(*content)));
      }
      // ids and changes grow together, so written[i] belongs to ids[i].
      ids.push_back(id);
      state_->busy.insert(id);
    }
  }
  // Written without the mutex; the busy marks keep these ids' turns waiting.
  std::vector<ToolResult<void>> written = state_->store->apply_each(std::move(changes));
  {
    std::lock_guard lock(state_->mutex);
    std::optional<ToolError> failure;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      state_->busy.erase(id);
      if (!written[i]) {
        // Failed ids stay unwritten; only the first failure is kept for the report.
        if (!failure) failure = written[i].error();
        continue;
      }
      state_->unwritten.erase(id);
      Receipt& receipt = state_->receipts.at(id);
      if (receipt.recorded) {
        // A recorded receipt whose file has now moved leaves the map entirely.
        state_->receipts.erase(id);
        state_->interrupted.erase(id);
      } else {
        receipt.unwritten = false;
      }
    }
    if (!failure) {
      // A round without failure resets the wait. The recovery line is logged only if a failure had
      // been reported, and clearing the set lets a later failure be logged again.
      state_->retry_delay = kFirstRetryDelay;
      if (state_->unwritten.empty() && !state_->reported_failures.empty()) {
        state_->reported_failures.clear();
        log_line("computer wrote the execution receipts it had kept in memory");
      }
    } else {
      // Example: after the first 1 s retry fails, the wait is 2 s, then 4, 8, 16, and 32 capped to
      // 30 s.
      state_->retry_delay = std::min(state_->retry_delay * 2, kLongestRetryDelay);
      state_->next_retry = state_->clock() + state_->retry_delay;
      state_->report_failure(*failure);
    }
  }
  // Wakes turns waiting on ids this round held, after the mutex is released.
  state_->turn_released.notify_all();
}

void ExecutionLedger::prune_recorded() {
  // The cutoff is wall-clock time now minus seven days, not the injected monotonic clock.
  state_->store->prune_recorded(std::chrono::system_clock::now() - kRecordedRetention);
}

// ------------------------------------------------------------ reading

std::size_t ExecutionLedger::pending_count() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(state_->receipts, [](const auto& entry) {
    // Running, interrupted and unwritten receipts count as pending too.
    return entry.second.state != ReceiptState::UploadAcknowledged && !entry.second.recorded;
  }));
}

std::size_t ExecutionLedger::unwritten_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->unwritten.size();
}

const std::map<std::string, Receipt>& ExecutionLedger::receipts() const { return state_->receipts; }
const std::set<std::string>& ExecutionLedger::interrupted() const { return state_->interrupted; }
const std::string& ExecutionLedger::directory() const { return state_->directory; }
Instant ExecutionLedger::now() const { return state_->clock(); }

std::vector<PendingUpload> ExecutionLedger::due_uploads(std::optional<std::string_view> after,
                                                        std::size_t max) const {
  std::vector<PendingUpload> page;
  // The clock is read before locking.
  Instant at = now();
  std::lock_guard lock(state_->mutex);
  for (auto it = start_after(state_->receipts, after); it != state_->receipts.end() && page.size() < max; ++it) {
    const Receipt& receipt = it->second;
    // Receipts not due do not count toward `max`, so one page may scan past many of them.
    if (!receipt.due_for_upload(at)) continue;
    page.push_back(PendingUpload{
        it->first, CompletedInvocation{receipt.request, receipt.result.value_or(nlohmann::json())}});
  }
  return page;
}

std::vector<std::string> ExecutionLedger::recovery_batch(std::optional<std::string_view> after,
                                                         std::size_t max) const {
  std::vector<std::string> batch;
  std::lock_guard lock(state_->mutex);
  for (auto it = start_after(state_->receipts, after); it != state_->receipts.end() && batch.size() < max;
       ++it) {
    const Receipt& receipt = it->second;
    if (receipt.recorded) continue;
    // Everything but ExecutionCompleted is settled again: running, unknown and upload_acknowledged
    // receipts. Completed ones are left to due_uploads.
    if (receipt.state != ReceiptState::ExecutionCompleted) batch.push_back(it->first);
  }
  return batch;
}

}  // namespace computer::tools::execution_ledger
