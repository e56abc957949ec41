// The inputs every command resolves from its arguments and the environment.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavik_link {

using Arguments = std::vector<std::string>;

namespace cli_environment {

// The element after the first element equal to "--" + name, searching the
// whole list; absent when there is none or it is the last element.
std::optional<std::string> option(const Arguments& args, const std::string& name);

// --home, else TAVIK_COMPUTER_HOME when nonempty, else default_config_home().
std::string config_home(const Arguments& args);

// The display name of this machine, never empty: HOSTNAME, COMPUTERNAME,
// then hostname_from_program.
std::string hostname();

// The trimmed output of the program `hostname`, or "Computer" when it
// cannot be started or prints nothing.
std::string hostname_from_program();

// HOME as an absolute local path, or the message of its absence.
std::expected<std::string, std::string> user_home_directory();

// True when TAVIK_COMPUTER_NO_TRAY is present (an empty value counts).
bool no_tray();

}  // namespace cli_environment

// HOME (else USERPROFILE, else ".") joined with ".tavik-link".
std::string default_config_home();

}  // namespace tavik_link
