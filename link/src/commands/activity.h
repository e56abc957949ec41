// tavik-link activity [--home DIR] [-n N] [--follow] [--json]: what the
// service did on this machine, read from the home's activity journal without
// taking the home's locks.
#pragma once

#include <string>
#include <string_view>

#include "activity/entry.h"
#include "commands/command.h"

namespace tavik_link::commands {

CommandResult activity(const Arguments& args);

// One row of the table: local time, kind, what, where, outcome. A line that
// is not an entry is shown as such with its reason. Control characters are
// replaced, so that a file name cannot drive the terminal.
std::string activity_row(std::string_view line);
// The header row of the table.
std::string activity_header();

}  // namespace tavik_link::commands
