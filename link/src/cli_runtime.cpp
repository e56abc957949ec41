/*
 * Runs a command on a single-threaded io_context driven by the calling thread, with a blocking
 * pool service attached. The coroutine's outcome, or the exception it threw, becomes the
 * CommandResult. ShutdownSignal keeps its Boost signal_set behind a unique_ptr and listens for
 * SIGINT and SIGTERM from construction on.
 */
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
#include "log_line.h"

namespace tavik_link::cli_runtime {

CommandResult runtime(std::function<boost::asio::awaitable<CommandResult>()> work) {
  // Stays empty if the completion handler never runs, which is reported as "command did not
  // complete".
  std::optional<CommandResult> result;
  try {
    boost::asio::io_context scheduler(1);
    boost::asio::make_service<computer::blocking::Pool>(scheduler, computer::blocking::kDefaultPoolThreads);
    // The handler runs on this thread inside run(), so result is written before run returns.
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
        // An exception that is not a std::exception carries no text, so a fixed message is used.
        result = std::unexpected(std::string("command failed"));
      }
    });
    // Returns once the context has no more work; the scheduler and its pool are destroyed at the
    // end of the try block, before result is read.
    scheduler.run();
  } catch (const std::exception& error) {  // the scheduler could not be built
    return std::unexpected(std::string(error.what()));
  }
  if (!result) return std::unexpected(std::string("command did not complete"));
  return *result;
}

struct ShutdownSignal::Signals {
  explicit Signals(const boost::asio::any_io_executor& executor) : set(executor, SIGINT) {}
  boost::asio::signal_set set;
};

ShutdownSignal::ShutdownSignal(const boost::asio::any_io_executor& executor)
    : signals_(std::make_unique<Signals>(executor)) {
  boost::system::error_code ec;
  // SIGTERM is added with an error code, so a failure is only logged and SIGINT is still caught.
  signals_->set.add(SIGTERM, ec);
  if (ec) computer::log_line("could not subscribe to SIGTERM: " + ec.message());
}

ShutdownSignal::~ShutdownSignal() = default;

boost::asio::awaitable<void> ShutdownSignal::received() {
  co_await signals_->set.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> shutdown_signal() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The subscription lives in this coroutine's frame, so signals count only from the moment this
  // body starts running.
  ShutdownSignal signal(executor);
  auto receiving = signal.received();
  co_await std::move(receiving);
}

}  // namespace tavik_link::cli_runtime
