// tavik-link logout [--home DIR] [--force]: removes the identity of a home
// (config.json and its login metadata) while no process serves it. Outcomes
// that still wait for the server keep it signed in unless --force.
#pragma once

#include <cstddef>
#include <string>

#include "commands/command.h"

namespace tavik_link::commands {

// The refusal while outcomes wait.
std::string waiting_message(std::size_t waiting);

CommandResult logout(const Arguments& args);

}  // namespace tavik_link::commands
