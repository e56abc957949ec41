// The scheduler of the command-line modes: one io_context run by the calling
// thread, with a blocking pool of at most 4 threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include <expected>
#include <functional>
#include <string>

namespace tavik_link {

// A command's outcome: success, or the one message main prints.
using CommandResult = std::expected<void, std::string>;

namespace cli_runtime {

// Builds the scheduler, runs `work` on it to completion and drops the
// scheduler (joining its blocking pool) before returning. A scheduler that
// cannot be built fails with its own error text.
CommandResult runtime(std::function<boost::asio::awaitable<CommandResult>()> work);

// Completes when the process receives SIGINT or SIGTERM.
boost::asio::awaitable<void> shutdown_signal();

// shutdown_signal in two steps, for a caller that must not miss a signal
// sent while it gets ready: the signals are caught from construction on.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& executor);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Completes at the first SIGINT or SIGTERM since construction. Must not
  // outlive this object.
  boost::asio::awaitable<void> received();

 private:
  struct Signals;
  std::unique_ptr<Signals> signals_;
};

}  // namespace cli_runtime
}  // namespace tavik_link
