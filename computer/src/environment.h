// What the Computer tells the server about this machine, and the process
// environment readers it is built from.
#pragma once

#include <optional>
#include <string>

#include "protocol.h"

namespace computer::environment {

// The variable's bytes when it is set (possibly empty).
std::optional<std::string> var_os(const char* name);
// The variable when it is set and valid UTF-8.
std::optional<std::string> var_text(const char* name);

// HOME when it is set, valid UTF-8, nonempty, without NUL and absolute.
std::optional<std::string> home_directory();

// What the Computer tells the server about this machine: revision 1, the
// platform's os name, "native" execution, no shell, "posix" paths and
// home_directory() (null when HOME is unusable). Never fails.
protocol::EnvironmentReport report();

}  // namespace computer::environment
