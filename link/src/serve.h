// Serving from a terminal or a service manager: start the runtime, announce
// it, serve until SIGINT or SIGTERM (or until the runtime stops by itself),
// then wind down in order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "cli_runtime.h"

namespace tavik_link {

// `scope_best_effort`: serve a scope the kernel cannot enforce with path
// checks alone.
boost::asio::awaitable<CommandResult> serve(std::string home, bool scope_best_effort = false);

}  // namespace tavik_link
