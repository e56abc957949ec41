// The private temporary directories of confined commands, one per command:
// <command directory>/tmp/<id>, 0700. A command's directory lives as long as
// its registry entry; what a previous process left is removed at start.
#pragma once

#include <string>

#include "tools/error.h"

namespace computer::tools::command_runner::tmpdirs {

// <directory>/tmp/<id>.
std::string path(const std::string& directory, const std::string& id);

// Creates the temporary directory of command `id` (and the private `tmp`
// above it). Gives its path. Blocking.
ToolResult<std::string> create(const std::string& directory, const std::string& id);

// Removes the temporary directory of command `id` and everything in it,
// never following a symbolic link: what a command left there (links to
// anywhere among it) cannot make this remove anything outside. Whatever
// cannot be removed is logged and left for the next start. Blocking.
void remove(const std::string& directory, const std::string& id);

// Removes every temporary directory in <directory>/tmp, as `remove` does.
// For the start of a runner, when none of them belongs to a running
// command. Blocking.
void remove_all(const std::string& directory);

}  // namespace computer::tools::command_runner::tmpdirs
