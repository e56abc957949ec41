// The login command: the device login of the flow in authorization/, shown
// on the terminal and cancelled by Ctrl+C or SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "authorization/flow.h"
#include "cli_runtime.h"

namespace tavik_link::login {

// Runs the flow (replace true) with its display on standard error. The first
// SIGINT or SIGTERM sets the cancellation flag and the flow is driven to its
// end ("login cancelled" after its cancel request). On success prints the
// computer id on standard output and how to start serving on standard error.
boost::asio::awaitable<CommandResult> execute(authorization::FlowInputs inputs);

// `text` in double quotes, with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8, as a path is shown.
std::string quoted(const std::string& text);

}  // namespace tavik_link::login
