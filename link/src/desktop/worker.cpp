#include "desktop/worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/attempt.h"
#include "instance.h"

namespace tavik_link::desktop::worker {

namespace asio = boost::asio;

asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_with_policy(DesktopOptions options, CommandQueue::Receiver commands,
                                      authorization::CancelFlag cancel, Publish publish, bool login_at_start,
                                      Settings settings) {
  DesktopState state;
  state.server = options.server;
  state.transition(DesktopStatus::Kind::Loading);

  // The locks are taken once: a home held by another process stays held
  // until the user quits and relaunches.
  auto acquiring = computer::Ownership::acquire_async(options.home);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) {
    // Closed before the failure is shown, so that a Connect clicked in
    // answer finds the worker gone instead of waiting on a queue nobody reads.
    { auto closed = std::move(commands); }
    state.transition(DesktopStatus::failed(acquired.error().message()));
    publish(state);
    co_return;
  }

  WorkerContext ctx{std::move(options), std::move(*acquired), commands, std::move(publish), std::move(settings),
                    std::move(state)};
  auto first = attempt(ctx, std::move(cancel), !login_at_start);
  bool retry = co_await std::move(first);
  while (retry) {
    auto receiving = ctx.commands.receive();
    auto command = co_await std::move(receiving);
    auto* connect = command ? std::get_if<ConnectCommand>(&*command) : nullptr;
    if (!connect) break;  // Quit, or nobody left to send anything
    auto next = attempt(ctx, std::move(connect->cancel), false);
    retry = co_await std::move(next);
  }
  // Returning drops the ownership (the locks) and then the command queue.
}

asio::awaitable<void> run(DesktopOptions options, CommandQueue::Receiver commands, authorization::CancelFlag cancel,
                          Publish publish, Settings settings) {
  auto running = run_with_policy(std::move(options), std::move(commands), std::move(cancel), std::move(publish),
                                 true, std::move(settings));
  co_await std::move(running);
}

}  // namespace tavik_link::desktop::worker
