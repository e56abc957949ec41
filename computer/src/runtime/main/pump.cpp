#include "runtime/main/pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "blocking.h"
#include "environment.h"
#include "log_line.h"
#include "runtime/dispatch.h"
#include "runtime/management_queue.h"
#include "runtime/outbox.h"
#include "sync/bounded_queue.h"
#include "sync/task_set.h"
#include "sync/time_limit.h"

namespace computer::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kManagementDrainLimit{250};
// How long the stop waits for the commands it killed to record their end,
// and then for the server to take their terminal reports. What is not
// delivered by then stays pending for the next start.
constexpr std::chrono::seconds kCommandEndLimit{5};
constexpr std::chrono::seconds kCommandReportLimit{3};

// A broken frame ends the stream, as the server may mend it on the next
// lease; the same one failing this many times in a row at the same place
// is skipped instead, so that it cannot hold back every event after it.
constexpr std::uint32_t kBrokenFrameFailures = 3;

// One item of an open stream: a frame, closed (nothing), a broken frame, or
// the failure of the body.
using StreamItem = std::expected<std::optional<events::EventFrame>, events::StreamError>;
using StreamQueue = sync::BoundedQueue<StreamItem>;
using LeaseResult = http_client::RequestResult<events::EventConnection>;
// Task results must be default-constructible; a reopening always has a value.
using Reopened = std::optional<LeaseResult>;

// Reads the stream ahead of the main loop, one item at a time, so that the
// main loop can wait for the next item among other things without ever
// cancelling a read halfway. Ends after the stream's last item.
asio::awaitable<void> read_stream(events::EventConnection connection, StreamQueue::Sender items) {
  for (;;) {
    StreamItem item = co_await connection.next();
    bool last = item.has_value() ? !item->has_value() : std::holds_alternative<events::BodyError>(item.error());
    auto sending = items.send(std::move(item));
    bool taken = co_await std::move(sending);
    if (last || !taken) co_return;
  }
}

// The open stream as the main loop sees it: the reader task and its items.
// Dropping it cancels the reader and with it the connection.
struct OpenStream {
  OpenStream(asio::any_io_executor executor, events::EventConnection connection) : reader(executor) {
    auto [sender, receiver] = StreamQueue::make(1);
    reader.spawn(read_stream(std::move(connection), std::move(sender)));
    items.emplace(std::move(receiver));
  }
  sync::TaskSet<void> reader;
  std::optional<StreamQueue::Receiver> items;
};

// Waits `delay`, then opens the lease again with the last admitted event id.
asio::awaitable<Reopened> reconnect(http_client::ComputerHttpClient client, std::optional<std::string> last_event_id,
                                       std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto opening = events::open_lease(std::move(client), std::move(last_event_id));
  LeaseResult lease = co_await std::move(opening);
  co_return Reopened(std::move(lease));
}

// A branch of the main loop's wait that is switched off.
asio::awaitable<void> never() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class MainLoop {
 public:
  MainLoop(asio::any_io_executor executor, std::shared_ptr<ComputerRuntime::Parts> parts,
           std::shared_ptr<RunningComputer::Channels> channels)
      : executor_(executor),
        parts_(std::move(parts)),
        channels_(std::move(channels)),
        stop_(channels_->shutdown.subscribe()),
        settlement_outbox_(executor),
        command_state_outbox_(executor),
        management_outbox_(executor),
        reopening_(executor) {}

  asio::awaitable<void> run(events::EventConnection connection) {
    start(std::move(connection));
    auto serving = serve();
    bool refused = co_await std::move(serving);
    auto stopping = stop(refused);
    co_await std::move(stopping);
  }

 private:
  // Starts the outboxes and the dispatch around the first stream.
  void start(events::EventConnection connection) {
    const auto& client = parts_->client;
    settlement_outbox_.spawn(outbox::settlements(client, parts_->tools, settlement_signal_, outbox_shutdown_.subscribe()));
    command_state_outbox_.spawn(
        outbox::command_states(client, parts_->runner, environment::report(), outbox_shutdown_.subscribe()));
    auto [sender, receiver] = ManagementQueue::make(kManagementQueueCapacity);
    management_outbox_.spawn(outbox::management(client, std::move(receiver), outbox_shutdown_.subscribe()));

    dispatch_.emplace(executor_, DispatchContext{parts_->config.computer_id, parts_->tools, parts_->runner,
                                                 parts_->management, std::move(sender), settlement_signal_,
                                                 dispatch_shutdown_.subscribe()});
    stream_.emplace(executor_, std::move(connection));
  }

  // Serves until a stop is asked for (false) or the lease is refused (true).
  asio::awaitable<bool> serve() {
    for (;;) {
      // Checked in this order whenever several are ready.
      if (stop_.is_requested()) co_return false;
      if (auto finished = dispatch_->try_next_finished()) {
        dispatch_->complete(*finished);
        continue;
      }
      if (stream_) {
        if (std::optional<StreamItem> item = stream_->items->try_receive()) {
          take(std::move(*item));
          continue;
        }
      }
      if (auto reopened = reopening_.try_join_next()) {
        bool refused = reopened_lease(std::move(reopened->result));
        if (refused) co_return true;
        continue;
      }
      auto waiting = wait_for_any();
      co_await std::move(waiting);
    }
  }

  // Completes when one of the things serve() checks may be ready; takes nothing.
  asio::awaitable<void> wait_for_any() {
    auto stop = stop_.requested();
    auto task = dispatch_->has_tasks() ? dispatch_->wait_finished() : never();
    auto item = stream_ ? stream_->items->wait_ready() : never();
    auto reopening = reopening_.empty() ? never() : reopening_.wait_finished();
    auto race = std::move(stop) || std::move(task) || std::move(item) || std::move(reopening);
    co_await std::move(race);
  }

  void take(StreamItem item) {
    if (!item) {
      if (auto* broken = std::get_if<events::EventError>(&item.error())) {
        take_broken(std::move(*broken));
        return;
      }
      lose_to(events::message_of(item.error()));
      return;
    }
    if (!item->has_value()) {
      lose("computer event stream closed");
      return;
    }
    const events::EventFrame& frame = **item;
    if (!dispatch_->admit(frame.data)) {
      lose("computer event admission is full; reconnecting for replay");
      return;
    }
    if (!frame.id.empty()) last_event_id_ = frame.id;
    attempts_ = 0;
    broken_.reset();
  }

  // A broken frame is known by its id and the last admitted event id before
  // it: the server sends the same frame again at the same place.
  struct BrokenFrame {
    std::optional<std::string> after;
    std::string id;
    std::uint32_t failures = 0;
  };

  void take_broken(events::EventError broken) {
    if (broken_ && broken_->after == last_event_id_ && broken_->id == broken.id) {
      ++broken_->failures;
    } else {
      broken_ = BrokenFrame{last_event_id_, broken.id, 1};
    }
    if (broken_->failures < kBrokenFrameFailures) {
      lose_to(broken.message);
      return;
    }
    // Skipped: the stream reads on. A frame without id leaves the last id
    // as it is, so the next admitted frame's id marks the place.
    std::string name = broken.id.empty() ? "without id" : broken.id;
    log_line("computer skipped broken event " + name + " after " + std::to_string(kBrokenFrameFailures) +
             " failures: " + broken.message);
    if (!broken.id.empty()) last_event_id_ = broken.id;
    broken_.reset();
    attempts_ = 0;
  }

  void lose_to(const std::string& failure) {
    lose("computer event stream failed: " + http_client::RequestError::transport(failure).display());
  }

  // The stream is gone: say why, and seek a new lease after the back-off.
  void lose(const std::string& message) {
    log_line(message);
    stream_.reset();
    channels_->status.send(ConnectionStatus::reconnecting());
    reopen();
  }

  // Starts the next reopening. At most one exists: a loss happens only while
  // connected, and a failed reopening is joined before it is replaced.
  void reopen() {
    if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
    reopening_.spawn(reconnect(parts_->client, last_event_id_, parts_->options.reconnect_delay(attempts_)));
  }

  // Handles the end of a reopening; true when the server refused the lease.
  bool reopened_lease(sync::TaskSet<Reopened>::Result result) {
    if (!result || !result->has_value()) {
      std::string why = result ? "reopening ended without a result" : describe(result.error());
      log_line("computer could not reopen event lease: " + http_client::RequestError::transport(why).display());
      reopen();
      return false;
    }
    LeaseResult& lease = **result;
    if (lease.has_value()) {
      stream_.emplace(executor_, std::move(lease.value()));
      channels_->status.send(ConnectionStatus::connected());
      return false;
    }
    const http_client::RequestError& error = lease.error();
    if (error.is_retryable()) {
      log_line("computer could not reopen event lease: " + error.display());
      reopen();
      return false;
    }
    log_line("computer event lease refused: " + error.display());
    channels_->status.send(ConnectionStatus::refused(error.display()));
    return true;
  }

  asio::awaitable<void> stop(bool refused) {
    stream_.reset();
    reopening_.abort_all();
    dispatch_shutdown_.request();
    parts_->management->close();
    parts_->runner->close();

    // Queued work is answered without being executed; running work ends.
    dispatch_->drive(true);
    while (dispatch_->has_tasks()) {
      auto next = dispatch_->next_finished();
      auto finished = co_await std::move(next);
      if (finished) dispatch_->complete(*finished);
    }
    dispatch_.reset();  // closes the management result queue

    auto ending = parts_->runner->wait_closed();
    auto ending_limited = sync::within(kCommandEndLimit, std::move(ending));
    auto ended = co_await std::move(ending_limited);
    if (ended) {
      auto reporting = outbox::deliver_command_reports(parts_->client, parts_->runner, outbox_shutdown_.subscribe());
      auto reporting_limited = sync::within(kCommandReportLimit, std::move(reporting));
      auto reported = co_await std::move(reporting_limited);
      (void)reported;
    }

    auto draining = management_outbox_.join_next();
    auto limited = sync::within(kManagementDrainLimit, std::move(draining));
    auto drained = co_await std::move(limited);
    (void)drained;
    outbox_shutdown_.request();
    for (sync::TaskSet<void>* outbox : {&settlement_outbox_, &command_state_outbox_, &management_outbox_}) {
      while (outbox->size() > 0) {
        auto joining = outbox->join_next();
        co_await std::move(joining);
      }
    }

    channels_->stopped.send(true);
    if (!refused) channels_->status.send(ConnectionStatus::stopped());
  }

  asio::any_io_executor executor_;
  std::shared_ptr<ComputerRuntime::Parts> parts_;
  std::shared_ptr<RunningComputer::Channels> channels_;
  Subscription stop_;

  Shutdown outbox_shutdown_;
  Shutdown dispatch_shutdown_;
  std::shared_ptr<sync::Notify> settlement_signal_ = std::make_shared<sync::Notify>();
  sync::TaskSet<void> settlement_outbox_;
  sync::TaskSet<void> command_state_outbox_;
  sync::TaskSet<void> management_outbox_;

  std::optional<Dispatch> dispatch_;
  std::optional<OpenStream> stream_;
  sync::TaskSet<Reopened> reopening_;
  std::optional<std::string> last_event_id_;
  std::uint32_t attempts_ = 0;
  std::optional<BrokenFrame> broken_;  // the broken frame met last, until a frame is admitted
};

}  // namespace

asio::awaitable<void> pump(std::shared_ptr<ComputerRuntime::Parts> parts, events::EventConnection connection,
                           std::shared_ptr<RunningComputer::Channels> channels) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_unique<MainLoop>(executor, std::move(parts), std::move(channels));
  auto running = loop->run(std::move(connection));
  co_await std::move(running);
}

}  // namespace computer::runtime
