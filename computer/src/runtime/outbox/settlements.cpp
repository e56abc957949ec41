// The settlement outbox: pages through the ledger's pending settlements and
// posts each in an upload task of its own.
//
// The loop's wait is a race of several branches. A branch that loses may
// still have completed (its value is then dropped by the race), so no branch
// may take anything it cannot give back: the stop and the timer take
// nothing; the signal hands a wake-up that lost its race back to the Notify
// (and every other branch leads to a scan anyway); and a finished upload
// taken by a losing branch is kept in `collected` for the next turn.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "blocking.h"
#include "log_line.h"
#include "runtime/outbox.h"
#include "runtime/outbox/failure_text.h"
#include "sync/task_set.h"
#include "tools/payload.h"

namespace computer::runtime::outbox {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoReceipt = "settlement response has no receipt";
constexpr std::chrono::hours kPruneInterval{1};

void log_settle_failure(const std::string& invocation_id, const std::string& debug) {
  log_line("computer could not settle invocation " + invocation_id + ": " + debug);
}

using Uploads = sync::TaskSet<UploadOutcome>;

// The loop's state, shared with the branches of its wait (which are
// coroutines of their own and so hold it by shared pointer).
struct Outbox {
  Outbox(asio::any_io_executor executor, http_client::ComputerHttpClient client,
         std::shared_ptr<tools::ComputerTools> tools, std::shared_ptr<sync::Notify> signal, Subscription shutdown)
      : client(std::move(client)),
        tools(std::move(tools)),
        signal(std::move(signal)),
        shutdown(std::move(shutdown)),
        uploads(std::move(executor)) {}

  http_client::ComputerHttpClient client;
  std::shared_ptr<tools::ComputerTools> tools;
  std::shared_ptr<sync::Notify> signal;
  Subscription shutdown;

  Uploads uploads;
  std::map<Uploads::Id, std::string> uploading;  // task → the invocation it posts
  std::deque<Uploads::Finished> collected;        // taken by a branch that lost its race
  std::optional<std::string> cursor;
  SteadyClock::time_point next_scan = SteadyClock::now();
  // The ledger prunes recorded receipts when it opens; then about hourly.
  SteadyClock::time_point next_prune = SteadyClock::now() + kPruneInterval;

  bool has_room() const { return uploading.size() < kMaxUploads; }

  bool is_uploading(const std::string& invocation_id) const {
    return std::ranges::any_of(uploading, [&](const auto& entry) { return entry.second == invocation_id; });
  }

  std::optional<Uploads::Finished> take_finished() {
    if (!collected.empty()) {
      Uploads::Finished done = std::move(collected.front());
      collected.pop_front();
      return done;
    }
    return uploads.try_join_next();
  }
};

// How a finished task ended; an exception counts as a failure (and is
// reported, as the task itself could not), a cancellation as a stop.
UploadOutcome outcome_of(const std::string& invocation_id, const Uploads::Result& result) {
  if (result) return *result;
  try {
    std::rethrow_exception(result.error());
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) return UploadOutcome::Stopped;
  } catch (...) {
  }
  log_settle_failure(invocation_id, debug_text(result.error()));
  return UploadOutcome::Failed;
}

// ------------------------------------------------------------ the wait

enum class Wake { Stop, UploadFinished, Signal, ScanDue };

asio::awaitable<Wake> on_stop(Subscription shutdown) {
  co_await shutdown.requested();
  co_return Wake::Stop;
}

asio::awaitable<Wake> on_upload_finished(std::shared_ptr<Outbox> box) {
  auto joining = box->uploads.join_next();
  std::optional<Uploads::Finished> done = co_await std::move(joining);
  // Kept even when this branch lost: the next turn handles it.
  if (done) box->collected.push_back(std::move(*done));
  co_return Wake::UploadFinished;
}

asio::awaitable<Wake> on_signal(std::shared_ptr<sync::Notify> signal) {
  co_await signal->notified();
  co_return Wake::Signal;
}

asio::awaitable<Wake> on_scan_due(SteadyClock::time_point at) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, at);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Wake::ScanDue;
}

template <typename Variant>
Wake winner(const Variant& first) {
  return std::visit([](Wake wake) { return wake; }, first);
}

// The first of the enabled branches: the stop always; a finished upload
// while uploads run; the signal and the scan time while there is room.
asio::awaitable<Wake> next_wake(std::shared_ptr<Outbox> box) {
  auto stop = on_stop(box->shutdown);
  if (box->uploading.empty()) {
    auto signalled = on_signal(box->signal);
    auto due = on_scan_due(box->next_scan);
    auto race = std::move(stop) || std::move(signalled) || std::move(due);
    auto first = co_await std::move(race);
    co_return winner(first);
  }
  auto finished = on_upload_finished(box);
  if (!box->has_room()) {
    auto race = std::move(stop) || std::move(finished);
    auto first = co_await std::move(race);
    co_return winner(first);
  }
  auto signalled = on_signal(box->signal);
  auto due = on_scan_due(box->next_scan);
  auto race = std::move(stop) || std::move(finished) || std::move(signalled) || std::move(due);
  auto first = co_await std::move(race);
  co_return winner(first);
}

// ------------------------------------------------------------ the steps

// A finished upload leaves the uploading set; a failed one is delayed by the
// ledger. Either way the next scan is due at once, to fill the free slot.
asio::awaitable<void> handle_finished(std::shared_ptr<Outbox> box, Uploads::Finished done) {
  auto entry = box->uploading.find(done.id);
  std::string invocation_id = entry == box->uploading.end() ? std::string() : entry->second;
  if (entry != box->uploading.end()) box->uploading.erase(entry);
  if (outcome_of(invocation_id, done.result) == UploadOutcome::Failed) {
    auto job = [tools = box->tools, invocation_id] { return tools->upload_failed(invocation_id); };
    // Only the in-memory back-off is lost when this fails; the receipt stays pending.
    tools::ToolResult<void> delayed = co_await blocking::run_ledger(job);
    (void)delayed;
  }
  box->next_scan = SteadyClock::now();
}

// Takes the next page of due settlements and starts an upload for each that
// is not being uploaded already.
asio::awaitable<void> scan(std::shared_ptr<Outbox> box) {
  if (SteadyClock::now() >= box->next_prune) {
    box->next_prune = SteadyClock::now() + kPruneInterval;
    auto prune = [tools = box->tools]() -> tools::ToolResult<void> {
      tools->prune_recorded();
      return {};
    };
    tools::ToolResult<void> pruned = co_await blocking::run_ledger(prune);
    (void)pruned;  // best effort; the next prune tries again
  }
  std::size_t room = kMaxUploads - box->uploading.size();
  auto job = [tools = box->tools, after = box->cursor, room] { return tools->pending_page(after, room); };
  tools::ToolResult<std::vector<tools::RecoverySettlement>> page = co_await blocking::run_ledger(job);
  if (!page) {
    log_line("computer could not scan settlement outbox: " + debug_text(page.error()));
    box->next_scan = SteadyClock::now() + kScanErrorDelay;
    co_return;
  }
  if (page->empty()) {
    // Receipts before the cursor may have become due meanwhile: only a scan
    // from the first receipt that finds nothing may wait.
    bool from_first = !box->cursor;
    box->cursor.reset();
    box->next_scan = from_first ? SteadyClock::now() + kIdleScanDelay : SteadyClock::now();
    co_return;
  }
  // The next scan stays due, so the following page is taken at once.
  box->cursor = page->back().invocation_id;
  for (tools::RecoverySettlement& settlement : *page) {
    if (box->is_uploading(settlement.invocation_id)) continue;
    std::string invocation_id = settlement.invocation_id;
    Uploads::Id task = box->uploads.spawn(upload(box->client, box->tools, std::move(settlement), box->shutdown));
    box->uploading.emplace(task, std::move(invocation_id));
  }
}

}  // namespace

asio::awaitable<void> settlements(http_client::ComputerHttpClient client, std::shared_ptr<tools::ComputerTools> tools,
                                  std::shared_ptr<sync::Notify> settlement_signal, Subscription shutdown) {
  return settlement_loop(std::move(client), std::move(tools), std::move(settlement_signal), std::move(shutdown));
}

asio::awaitable<void> settlement_loop(http_client::ComputerHttpClient client,
                                      std::shared_ptr<tools::ComputerTools> tools,
                                      std::shared_ptr<sync::Notify> settlement_signal, Subscription shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto box = std::make_shared<Outbox>(executor, std::move(client), std::move(tools), std::move(settlement_signal),
                                      std::move(shutdown));
  // Each turn first looks, without waiting, at what is ready, in this order:
  // the stop, a finished upload, a due scan; only when nothing is, it waits.
  for (;;) {
    if (box->shutdown.is_requested()) break;
    if (std::optional<Uploads::Finished> done = box->take_finished()) {
      auto handling = handle_finished(box, std::move(*done));
      co_await std::move(handling);
      continue;
    }
    if (box->has_room() && SteadyClock::now() >= box->next_scan) {
      auto scanning = scan(box);
      co_await std::move(scanning);
      continue;
    }
    auto waiting = next_wake(box);
    Wake wake = co_await std::move(waiting);
    if (wake == Wake::Stop) break;
    if (wake == Wake::Signal) box->next_scan = SteadyClock::now();
    // A finished upload and a due scan are taken up by the next turn.
  }
  // The uploads end on the same stop, without touching the ledger.
  for (;;) {
    auto joining = box->uploads.join_next();
    std::optional<Uploads::Finished> done = co_await std::move(joining);
    if (!done) break;
  }
}

asio::awaitable<UploadOutcome> upload(http_client::ComputerHttpClient client,
                                      std::shared_ptr<tools::ComputerTools> tools,
                                      tools::RecoverySettlement settlement, Subscription shutdown) {
  // The limit is a timer of its own rather than sync::within: a timer that
  // is cancelled from outside fails here instead of reading as a time-out.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kUploadLimit);
  auto posting = client.settle(settlement.body);
  auto expiring = limit.async_wait(asio::use_awaitable);
  auto stopping = shutdown.requested();
  auto race = std::move(posting) || std::move(expiring) || std::move(stopping);
  auto first = co_await std::move(race);
  if (first.index() == 2) co_return UploadOutcome::Stopped;
  if (first.index() == 1) {
    log_settle_failure(settlement.invocation_id, timed_out_text("settlement upload"));
    co_return UploadOutcome::Failed;
  }
  http_client::RequestResult<nlohmann::json>& answer = std::get<0>(first);
  if (!answer) {
    log_settle_failure(settlement.invocation_id, debug_text(answer.error()));
    co_return UploadOutcome::Failed;
  }
  // `recorded` true: the server has the result and the receipt goes; a
  // receipt string alone: the server took it, and the receipt is kept (its
  // text only tells that it was taken).
  const nlohmann::json& response = *answer;
  bool recorded = tools::payload::receipt_recorded(response);
  if (!recorded && !tools::payload::settlement_receipt(response)) {
    log_settle_failure(settlement.invocation_id, debug_text(tools::ToolError::failed(std::string(kNoReceipt))));
    co_return UploadOutcome::Failed;
  }
  auto job = [tools, invocation_id = settlement.invocation_id, recorded] {
    return recorded ? tools->acknowledge(invocation_id) : tools->acknowledge_upload(invocation_id);
  };
  tools::ToolResult<void> noted = co_await blocking::run_ledger(job);
  if (!noted) {
    log_settle_failure(settlement.invocation_id, debug_text(noted.error()));
    co_return UploadOutcome::Failed;
  }
  co_return UploadOutcome::Delivered;
}

}  // namespace computer::runtime::outbox
