// tavik-link status [--home DIR] [--json]: what a home holds and whether a
// process serves it, read without changing the home or taking its locks.
#pragma once

#include "commands/command.h"

namespace tavik_link::commands {

CommandResult status(const Arguments& args);

}  // namespace tavik_link::commands
