#include "entry.h"

#include <csignal>
#include <iostream>

#include "operator_cli.h"
#include "serve_options.h"
#include "server.h"

namespace devserver {

int main_entry(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "op") return run_operator_command({args.begin() + 1, args.end()});
  if (!args.empty() && (args[0] == "--help" || args[0] == "help")) {
    std::cout << kUsage;
    return 0;
  }
  auto options = parse_serve_options(args);
  if (!options) {
    std::cerr << "tavik-devserver: " << options.error() << "\n" << kUsage;
    return 2;
  }
  // A client that goes away mid-answer is an error on that socket, not a
  // reason for the process to die.
  std::signal(SIGPIPE, SIG_IGN);
  return serve(*options);
}

}  // namespace devserver
