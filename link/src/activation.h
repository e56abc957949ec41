// The activate command: exchanges a one-time activation code for an identity
// and saves it as the Computer's configuration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "cli_runtime.h"

namespace tavik_link::activation {

struct ActivationOptions {
  std::string server;           // the Vorn server address as given
  std::string code;             // secret: sent, never printed or stored
  std::string home;             // the Computer home directory
  std::string hostname;
  std::string user_home;        // the user's own home directory
};

// Locks the home, activates at the server, saves config.json, reports the
// environment (2 s, best effort) and prints the computer id on standard output.
boost::asio::awaitable<CommandResult> activate(ActivationOptions options);

}  // namespace tavik_link::activation
