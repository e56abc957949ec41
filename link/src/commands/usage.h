// The help texts: the whole command list, and each command's options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavik_link::commands {

// Every command with one line each, and the global options.
std::string help_text();

// The usage and options of one command; none for a word that is no command.
std::optional<std::string> command_help(std::string_view command);

}  // namespace tavik_link::commands
