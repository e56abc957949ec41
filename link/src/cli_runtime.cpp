#include "cli_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <optional>

#include "blocking.h"

namespace tavik_link::cli_runtime {

CommandResult runtime(std::function<boost::asio::awaitable<CommandResult>()> work) {
  std::optional<CommandResult> result;
  try {
    boost::asio::io_context scheduler(1);
    boost::asio::make_service<computer::blocking::Pool>(scheduler, computer::blocking::kDefaultPoolThreads);
    boost::asio::co_spawn(scheduler, work(), [&](std::exception_ptr error, CommandResult outcome) {
      if (!error) {
        result = std::move(outcome);
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      } catch (...) {
        result = std::unexpected(std::string("command failed"));
      }
    });
    scheduler.run();
  } catch (const std::exception& error) {  // the scheduler could not be built
    return std::unexpected(std::string(error.what()));
  }
  if (!result) return std::unexpected(std::string("command did not complete"));
  return *result;
}

boost::asio::awaitable<void> shutdown_signal() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) std::cerr << "could not subscribe to SIGTERM: " << ec.message() << std::endl;
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavik_link::cli_runtime
