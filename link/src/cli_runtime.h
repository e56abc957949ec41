// The scheduler of the command-line modes: one io_context run by the calling
// thread, with a blocking pool of at most 4 threads.
#pragma once

#include <boost/asio/awaitable.hpp>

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

}  // namespace cli_runtime
}  // namespace tavik_link
