/*
 * Starts and controls the worker thread from the presentation's side. start builds a one-thread
 * io_context with a blocking pool and, if asked, a signal set, then moves them, the command
 * receiver and a subscription to the first cancellation flag into the thread body. That body
 * spawns the worker coroutine and the signal watch and runs the context until its work runs out.
 * The handle keeps the command sender, every flag it handed out, and a Shared block that it shares
 * with the thread. An exception that escapes either coroutine or the run loop sets panicked, which
 * join reports.
 */
#include "desktop/desktop_worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>

#include "blocking.h"
#include "platform/platform.h"
#include "shutdown.h"

namespace tavik_link::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Held by both the handle and the thread body, so it outlives whichever ends last. panicked is
// atomic because the worker thread writes it and the presentation's thread reads it.
struct DesktopWorker::Shared {
  std::atomic<bool> panicked{false};
  computer::Shutdown stop;  // requested by request_stop; ends the signal watch
};

namespace {

struct Scheduler {
  asio::io_context io{1};
  std::optional<asio::signal_set> signals;
};

// Reports the first SIGINT or SIGTERM, unless the worker is told to stop
// first. A second signal is caught by the set and left unhandled: the
// presentation is already closing.
asio::awaitable<void> watch_signals(asio::signal_set& signals, computer::Subscription stop,
                                    std::shared_ptr<Presenter> presenter) {
  auto signalled = signals.async_wait(asio::as_tuple(asio::use_awaitable));
  auto stopping = stop.requested();
  auto race = std::move(signalled) || std::move(stopping);
  auto first = co_await std::move(race);
  // The first tuple element is the signal wait's error code, so a wait that ended in error does
  // not report an interrupt. When the stop request wins, nothing is reported.
  if (first.index() == 0 && !std::get<0>(std::get<0>(first))) presenter->interrupted();
}

void mark_panicked(const std::shared_ptr<DesktopWorker::Shared>& shared, std::exception_ptr error) {
  if (error) shared->panicked = true;
}

}  // namespace

DesktopWorker::DesktopWorker(CommandQueue::Sender commands, computer::sync::Watch<bool> first_flag,
                             std::shared_ptr<Shared> shared)
    : commands_(std::move(commands)), shared_(std::move(shared)) {
  flags_.push_back(std::move(first_flag));
}

std::expected<std::unique_ptr<DesktopWorker>, std::string> DesktopWorker::start(
    WorkerLaunch launch, std::shared_ptr<Presenter> presenter) {
  auto [sender, receiver] = CommandQueue::make();
  computer::sync::Watch<bool> flag(false);
  auto shared = std::make_shared<Shared>();

  std::unique_ptr<Scheduler> scheduler;
  try {
    scheduler = std::make_unique<Scheduler>();
    // The pool is registered as a service of this io_context, so it is destroyed along with the
    // scheduler.
    asio::make_service<computer::blocking::Pool>(scheduler->io, computer::blocking::kDefaultPoolThreads);
    if (launch.watch_signals) {
      // Caught from here on, so that a signal sent while the thread starts
      // is not lost. Without SIGTERM, the interrupt alone is watched.
      scheduler->signals.emplace(scheduler->io, SIGINT);
      boost::system::error_code ignored;
      scheduler->signals->add(SIGTERM, ignored);
    }
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }

  // The local sender goes away when start returns. From then on the handle's copy alone decides
  // when the queue closes.
  std::unique_ptr<DesktopWorker> handle(new DesktopWorker(sender, std::move(flag), shared));
  auto body = [scheduler = std::move(scheduler), launch = std::move(launch), receiver = std::move(receiver),
               cancel = handle->flags_.front().subscribe(), presenter, shared]() mutable {
    computer::platform::name_this_thread(kDesktopThreadName);
    try {
      worker::Publish publish = [presenter](DesktopState state) { presenter->show(std::move(state)); };
      auto working = worker::run_with_policy(std::move(launch.options), std::move(receiver), std::move(cancel),
                                             std::move(publish), launch.login_at_start, std::move(launch.settings));
      auto ended = [shared](std::exception_ptr error) { mark_panicked(shared, error); };
      // The handler gets a non-null exception_ptr only when the coroutine threw. It records that
      // as a panic instead of letting it escape io.run.
      asio::co_spawn(scheduler->io, std::move(working), std::move(ended));
      if (scheduler->signals) {
        auto watching = watch_signals(*scheduler->signals, shared->stop.subscribe(), presenter);
        auto watched = [shared](std::exception_ptr error) { mark_panicked(shared, error); };
        asio::co_spawn(scheduler->io, std::move(watching), std::move(watched));
      }
      scheduler->io.run();
    } catch (...) {
      shared->panicked = true;
    }
    // The blocking pool is joined here, never on the presentation's thread.
    scheduler.reset();
  };
  try {
    handle->thread_ = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    // The handle is destroyed on return, and its destructor calls join; this flag makes that join
    // return without waiting on a thread that never ran.
    handle->joined_ = true;  // nothing to wait for
    return std::unexpected(std::string(error.what()));
  }
  return handle;
}

DesktopWorker::~DesktopWorker() {
  request_stop();
  (void)join();
}

bool DesktopWorker::connect() {
  flags_.emplace_back(false);
  // The flag is stored before the command is sent, so cancel can raise it even while the Connect
  // still waits in the queue. A false return means the receiver is gone.
  return commands_.send(ConnectCommand{flags_.back().subscribe()});
}

void DesktopWorker::cancel() {
  for (auto& flag : flags_) {
    // A flag that is already raised is not sent again.
    if (!flag.borrow()) flag.send(true);
  }
}

void DesktopWorker::request_stop() {
  cancel();
  commands_.send(QuitCommand{});
  shared_->stop.request();
}

std::expected<void, std::string> DesktopWorker::join() {
  if (!joined_) {
    // joinable is false when no thread was ever started.
    if (thread_.joinable()) thread_.join();
    joined_ = true;
  }
  if (shared_->panicked) return std::unexpected(std::string(kWorkerPanicked));
  return {};
}

}  // namespace tavik_link::desktop
