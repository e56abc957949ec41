#include "serve.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_config.h"
#include "log_line.h"
#include "runtime.h"

namespace tavik_link {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<CommandResult> serve(std::string home, bool scope_best_effort) {
  // Signals are caught from here on, so that one sent while the runtime
  // starts still stops it in order.
  auto executor = co_await boost::asio::this_coro::executor;
  cli_runtime::ShutdownSignal signal(executor);
  computer::runtime::RuntimeOptions options;
  options.scope_best_effort = scope_best_effort;
  auto starting = computer::runtime::ComputerRuntime::start_from_home(home, std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(config::ComputerConfig::file(home) + ": " + started.error().display());
  computer::runtime::RunningComputer running = std::move(*started);
  computer::log_line("computer " + running.computer_id() + " is serving " + running.server_url());

  // Either a signal or a runtime that stopped by itself (its reason is
  // already on standard error) ends serving; both wind down the same way.
  auto signalled = signal.received();
  auto stopped = running.stopped();
  auto first = std::move(signalled) || std::move(stopped);
  co_await std::move(first);

  auto winding_down = running.shutdown();
  co_await std::move(winding_down);
  co_return CommandResult{};
}

}  // namespace tavik_link
