// The life cycle of receipts: prepare, complete, acknowledge, back-off.
#include <algorithm>
#include <limits>

#include "tools/execution_ledger.h"
#include "tools/execution_ledger/storage.h"

namespace computer::tools::execution_ledger {

namespace {

constexpr std::chrono::milliseconds kFirstUploadDelay{100};
constexpr std::chrono::milliseconds kLongestUploadDelay{30'000};

// Iterator to the first receipt after `after`, or to the first one.
template <typename Map>
auto start_after(const Map& receipts, std::optional<std::string_view> after) {
  return after ? receipts.upper_bound(std::string(*after)) : receipts.begin();
}

}  // namespace

std::chrono::milliseconds upload_delay(std::uint32_t attempts) {
  // 100 ms doubles past 30 s at the 10th attempt (2^9 x 100 ms); from there
  // on the cap holds, and no shift can overflow.
  if (attempts >= 9) return kLongestUploadDelay;
  return std::chrono::milliseconds(kFirstUploadDelay.count() << attempts);
}

ToolResult<ExecutionLedger> ExecutionLedger::open(const std::string& directory, Clock clock) {
  if (!clock) clock = [] { return MonotonicClock::now(); };
  if (auto made = create_private_directory(directory); !made) return std::unexpected(made.error());
  auto receipts = storage::load_receipts(directory);
  if (!receipts) return std::unexpected(receipts.error());
  storage::remove_abandoned_temporaries(directory);

  ExecutionLedger ledger(directory, std::move(clock));
  ledger.receipts_ = std::move(*receipts);
  // A receipt still running was cut short by the end of an earlier process.
  for (const auto& [id, receipt] : ledger.receipts_) {
    if (receipt.state == ReceiptState::Running) ledger.interrupted_.insert(id);
  }
  return ledger;
}

ToolResult<Preparation> ExecutionLedger::prepare(const ToolExecutionPayload& payload) {
  std::string print = fingerprint(payload.request);
  if (auto found = receipts_.find(payload.invocation_id); found != receipts_.end()) {
    const Receipt& receipt = found->second;
    if (receipt.fingerprint != print) {
      return std::unexpected(
          ToolError::failed("conflicting invocation payload: " + payload.invocation_id));
    }
    if (receipt.state == ReceiptState::ExecutionCompleted ||
        receipt.state == ReceiptState::UploadAcknowledged) {
      return Completed{receipt.result.value_or(nlohmann::json()),
                       receipt.state == ReceiptState::UploadAcknowledged};
    }
    if (interrupted_.contains(payload.invocation_id)) return Interrupted{};
    return Running{};
  }

  Receipt receipt;
  receipt.version = kReceiptVersion;
  receipt.fingerprint = std::move(print);
  receipt.invocation_id = payload.invocation_id;
  receipt.tool_name = payload.tool_name;
  receipt.request = payload.request;
  receipt.state = ReceiptState::Running;
  if (auto written = persist(directory_, receipt); !written)
    return std::unexpected(written.error());
  receipts_.emplace(payload.invocation_id, std::move(receipt));
  return Fresh{};
}

ToolResult<void> ExecutionLedger::complete(const std::string& invocation_id,
                                           nlohmann::json outcome) {
  auto found = receipts_.find(invocation_id);
  if (found == receipts_.end()) {
    return std::unexpected(ToolError::failed("unknown invocation: " + invocation_id));
  }
  Receipt updated = found->second;
  updated.state = ReceiptState::ExecutionCompleted;
  updated.other_state.clear();
  updated.result = std::move(outcome);
  updated.upload_attempts = 0;
  updated.next_upload.reset();
  if (auto written = persist(directory_, updated); !written)
    return std::unexpected(written.error());
  found->second = std::move(updated);
  interrupted_.erase(invocation_id);
  return {};
}

ToolResult<void> ExecutionLedger::acknowledge_upload(const std::string& invocation_id) {
  auto found = receipts_.find(invocation_id);
  if (found == receipts_.end() || found->second.state == ReceiptState::Running) return {};
  Receipt updated = found->second;
  updated.state = ReceiptState::UploadAcknowledged;
  updated.other_state.clear();
  if (auto written = persist(directory_, updated); !written)
    return std::unexpected(written.error());
  found->second = std::move(updated);
  return {};
}

ToolResult<void> ExecutionLedger::acknowledge_result(const std::string& invocation_id) {
  auto found = receipts_.find(invocation_id);
  if (found == receipts_.end() || found->second.state == ReceiptState::Running) return {};
  if (auto removed = storage::remove_receipt(directory_, invocation_id); !removed) {
    return std::unexpected(removed.error());
  }
  receipts_.erase(found);
  interrupted_.erase(invocation_id);
  return {};
}

void ExecutionLedger::upload_failed(const std::string& invocation_id) {
  auto found = receipts_.find(invocation_id);
  if (found == receipts_.end()) return;
  Receipt& receipt = found->second;
  receipt.next_upload = now() + upload_delay(receipt.upload_attempts);
  if (receipt.upload_attempts < std::numeric_limits<std::uint32_t>::max()) {
    ++receipt.upload_attempts;
  }
}

std::size_t ExecutionLedger::pending_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(receipts_, [](const auto& entry) {
    return entry.second.state != ReceiptState::UploadAcknowledged;
  }));
}

std::vector<PendingUpload> ExecutionLedger::due_uploads(std::optional<std::string_view> after,
                                                        std::size_t max) const {
  std::vector<PendingUpload> page;
  Instant at = now();
  for (auto it = start_after(receipts_, after); it != receipts_.end() && page.size() < max; ++it) {
    const Receipt& receipt = it->second;
    if (!receipt.due_for_upload(at)) continue;
    page.push_back(PendingUpload{
        it->first,
        CompletedInvocation{receipt.request, receipt.result.value_or(nlohmann::json())}});
  }
  return page;
}

std::vector<std::string> ExecutionLedger::recovery_batch(std::optional<std::string_view> after,
                                                         std::size_t max) const {
  std::vector<std::string> batch;
  for (auto it = start_after(receipts_, after); it != receipts_.end() && batch.size() < max; ++it) {
    ReceiptState state = it->second.state;
    if (state == ReceiptState::Running || state == ReceiptState::UploadAcknowledged) {
      batch.push_back(it->first);
    }
  }
  return batch;
}

}  // namespace computer::tools::execution_ledger
