#include "commands/status.h"

#include <iostream>

#include "commands/home_facts.h"

namespace tavik_link::commands {

CommandResult status(const Arguments& args) {
  if (auto valid = scan_options(args, "status", {"--json"}); !valid) return valid;
  HomeFacts facts = read_home_facts(cli_environment::config_home(args));
  if (has_flag(args, "--json")) {
    // Paths need not be UTF-8; a script gets replacement characters rather
    // than no answer.
    std::cout << to_json(facts).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    std::cout << describe(facts);
  }
  std::cout.flush();
  if (!std::cout) return std::unexpected(std::string("status could not be written to standard output"));
  return {};
}

}  // namespace tavik_link::commands
