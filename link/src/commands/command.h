// What every command of the command line returns, and the option scan of the
// commands added beside the four original ones.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cli_environment.h"

namespace tavik_link {

// A command's outcome: success, or the one message main prints.
using CommandResult = std::expected<void, std::string>;

namespace commands {

// Walks the options after the command word: "--home" takes a value (present,
// non-empty, not starting with "--"), each of `flags` takes none, a repeated
// token is "duplicate option: <token>" and anything else is
// "unknown <command> option: <token>", as login and desktop do.
CommandResult scan_options(const Arguments& args, std::string_view command,
                           std::initializer_list<std::string_view> flags);

// Whether `flag` is one of the arguments after the command word.
bool has_flag(const Arguments& args, std::string_view flag);

}  // namespace commands

}  // namespace tavik_link
