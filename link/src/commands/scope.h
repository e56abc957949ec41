// tavik-link scope add [--read-only] PATH | remove PATH | list  [--home DIR]:
// the folders the service may reach on this machine, kept in the home's
// scope.json and read when serving starts.
#pragma once

#include "commands/command.h"

namespace tavik_link::commands {

CommandResult scope(const Arguments& args);

}  // namespace tavik_link::commands
