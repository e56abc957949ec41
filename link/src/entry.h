// The process entry: turns arguments and environment into one command,
// runs it, and maps its outcome to an exit status and one line on stderr.
#pragma once

#include <expected>
#include <string>

#include "cli_environment.h"

namespace tavik_link {

inline constexpr const char* kUsage =
    "usage: tavik-link <desktop|login|activate|run> [--server URL] [--code CODE] [--home DIR] [--no-browser]";

// The default service address of the desktop command.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.tavik.ai";

// The option scan of login and desktop: duplicates, missing values and
// unknown options fail ("unknown <command> option: <token>").
std::expected<void, std::string> validate_options(const Arguments& args, const std::string& command);

// Runs the program with the arguments (program name dropped); returns the exit status.
int run_main(Arguments args);

}  // namespace tavik_link
