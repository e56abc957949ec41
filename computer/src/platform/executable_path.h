// Where the running program lives, for files that must start it again (a
// service manager's unit). Kept apart from platform.h, which nearly every
// file includes.
#pragma once

#include <optional>
#include <string>

namespace computer::platform {

// The absolute path of the running executable (/proc/self/exe on Linux,
// _NSGetExecutablePath resolved on macOS). Nothing when the system cannot tell.
std::optional<std::string> executable_path();

}  // namespace computer::platform
