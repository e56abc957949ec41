/*
 * Watches a running computer: it maps each connection status onto a tray status, publishes it, and
 * ends on a failure status, a raised flag, a Quit, a closed queue or a dead status channel. Every
 * exit shuts the runtime down first. True means wait for another Connect; false means stop the
 * worker.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "desktop/attempt.h"

namespace tavik_link::desktop::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using computer::runtime::ConnectionStatus;
using Kind = DesktopStatus::Kind;

namespace {

DesktopStatus shown_as(const ConnectionStatus& status) {
  switch (status.kind) {
    case ConnectionStatus::Kind::Connected: return DesktopStatus::of(Kind::Connected);
    case ConnectionStatus::Kind::Reconnecting: return DesktopStatus::of(Kind::Offline);
    case ConnectionStatus::Kind::Refused: return DesktopStatus::failed(status.text);
    case ConnectionStatus::Kind::Stopped: return DesktopStatus::failed(kLeaseStopped);
  }
  return DesktopStatus::failed(kLeaseStopped);
}

}  // namespace

asio::awaitable<bool> monitor(WorkerContext& ctx, computer::runtime::RunningComputer& running,
                              authorization::CancelFlag cancel) {
  auto status = running.connection_status();
  bool retry = true;
  for (;;) {
    ConnectionStatus shown = status.borrow_and_update();
    ctx.set(shown_as(shown));
    // Refused and Stopped map to Failed, which ends the watch with a retry available.
    if (ctx.state.status.kind == Kind::Failed) break;

    // Wait for the first of the flag, a command and a change of the status,
    // in that priority. Each wake-up looks at all three again, so whatever
    // lost the race is still seen.
    bool changed = false;
    while (!changed) {
      if (cancel.borrow()) break;
      if (auto command = ctx.commands.try_receive()) {
        // A Connect while connected is consumed and dropped, and the loop looks again without
        // waiting.
        if (std::holds_alternative<ConnectCommand>(*command)) continue;  // already connected
        retry = false;
        break;
      }
      if (ctx.commands.closed()) {
        retry = false;
        break;
      }
      if (status.borrow() != shown) {
        changed = true;
        break;
      }
      auto cancelling = authorization::cancelled(cancel);
      auto commanding = ctx.commands.ready();
      auto changing = status.changed();
      auto race = std::move(cancelling) || std::move(commanding) || std::move(changing);
      auto first = co_await std::move(race);
      if (first.index() == 0) break;  // the flag, or its writer gone
      // A false result from changed means the status sender is gone, so the runtime has stopped on
      // its own.
      if (first.index() == 2 && !std::get<2>(first)) {
        auto stopping = running.shutdown();
        co_await std::move(stopping);
        ctx.set(DesktopStatus::failed(kRuntimeStopped));
        co_return true;
      }
    }
    if (!changed) {
      auto stopping = running.shutdown();
      co_await std::move(stopping);
      // Only a cancellation shows Cancelled. A Quit or a closed queue leaves the last status and
      // stops the worker.
      if (retry) ctx.set(Kind::Cancelled);
      co_return retry;
    }
  }
  auto stopping = running.shutdown();
  co_await std::move(stopping);
  co_return true;
}

}  // namespace tavik_link::desktop::worker
