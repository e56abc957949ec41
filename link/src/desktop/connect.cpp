#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "activity/journal.h"
#include "blocking.h"
#include "desktop/attempt.h"
#include "log_line.h"

namespace tavik_link::desktop::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using computer::runtime::RunningComputer;
using computer::runtime::RuntimeResult;
using Kind = DesktopStatus::Kind;

namespace {

// A runtime start that runs to its end on its own task, whoever stops
// waiting for it: disk recovery begun by the runtime is never cut off.
struct Start {
  std::optional<RuntimeResult<RunningComputer>> result;  // set on the worker's thread before `done`
  computer::sync::Watch<bool> done{false};
};

asio::awaitable<void> drive(std::shared_ptr<Start> start, computer::config::ComputerConfig config,
                            computer::Ownership ownership, computer::runtime::RuntimeOptions options) {
  // Always on, as for a terminal run: the home's activity journal.
  if (!options.journal) {
    options.journal = std::make_shared<computer::activity::Journal>(computer::activity::journal_path(ownership.home()));
  }
  auto starting = computer::runtime::ComputerRuntime::start_owned(std::move(config), std::move(ownership),
                                                                  std::move(options));
  start->result.emplace(co_await std::move(starting));
}

asio::awaitable<std::shared_ptr<Start>> spawn_start(WorkerContext& ctx, computer::config::ComputerConfig config) {
  auto start = std::make_shared<Start>();
  auto executor = co_await asio::this_coro::executor;
  auto driving = drive(start, std::move(config), ctx.ownership, ctx.settings.runtime);
  // Named first: g++ 12 copies a lambda temporary beside a co_await bitwise.
  auto finished = [start](std::exception_ptr error) {
    if (error && !start->result) {
      std::string why = "runtime start failed";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        why += ": " + std::string(e.what());
      } catch (...) {
      }
      start->result.emplace(std::unexpected(
          computer::runtime::RuntimeError::tool(computer::tools::ToolError::failed(std::move(why)))));
    }
    start->done.send(true);
  };
  asio::co_spawn(executor, std::move(driving), std::move(finished));
  co_return start;
}

asio::awaitable<void> until_done(std::shared_ptr<Start> start) {
  auto done = start->done.subscribe();
  while (!done.borrow_and_update()) {
    auto changing = done.changed();
    bool alive = co_await std::move(changing);
    if (!alive) co_return;  // cannot happen while `start` is held; never spin on it
  }
}

}  // namespace

asio::awaitable<bool> connect(WorkerContext& ctx, computer::config::ComputerConfig config,
                              authorization::CancelFlag cancel) {
  ctx.set(Kind::Connecting);
  if (cancel.borrow()) {
    ctx.set(Kind::Cancelled);
    co_return true;
  }

  auto spawning = spawn_start(ctx, std::move(config));
  std::shared_ptr<Start> start = co_await std::move(spawning);
  auto cancelling = authorization::cancelled(cancel);
  auto finishing = until_done(start);
  auto limiting = ctx.settings.sleep(kStartLimit);
  auto race = std::move(cancelling) || std::move(finishing) || std::move(limiting);
  auto first = co_await std::move(race);

  // Priority when several are ready: the flag, then the start, then the timer.
  bool cancelled = first.index() == 0 || cancel.borrow();
  if (!cancelled && start->done.borrow()) {
    if (!*start->result) {
      ctx.set(DesktopStatus::failed(start->result->error().display()));
      co_return true;
    }
    RunningComputer running = std::move(**start->result);
    start->result.reset();
    computer::log_line("computer " + running.computer_id() + " is serving " + running.server_url());
    auto watching = monitor(ctx, running, std::move(cancel));
    co_return co_await std::move(watching);
  }

  ctx.set(Kind::Stopping);
  auto draining = until_done(start);
  co_await std::move(draining);
  if (*start->result) {
    auto stopping = (*start->result)->shutdown();
    co_await std::move(stopping);
  }
  start->result.reset();
  ctx.set(cancelled ? DesktopStatus::of(Kind::Cancelled) : DesktopStatus::failed(kStartTimedOut));
  co_return true;
}

}  // namespace tavik_link::desktop::worker
