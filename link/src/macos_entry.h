// The native (double-click) launch: no arguments and no terminal, so the
// output streams go to a diagnostic log.
#pragma once

#include <expected>
#include <string>

#include "cli_environment.h"
#include "unique_fd.h"

namespace tavik_link::macos_entry {

// Points standard output and standard error at TAVIK_COMPUTER_LOG, or
// "Library/Logs/Tavik Link.log" under HOME, opened for appending (0600).
// Returns the open log, which stays open until main closes it.
std::expected<computer::UniqueFd, std::string> redirect_log();

// `args` when non-empty; otherwise the one command the launch implies:
// "run" when headless, "desktop" when not.
Arguments arguments(const Arguments& args, bool headless);

}  // namespace tavik_link::macos_entry
