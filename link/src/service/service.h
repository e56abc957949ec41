// tavik-link service install|uninstall|status [--home DIR]: keeps `run`
// serving a home in the background under the user's service manager
// (a systemd user unit on Linux, a launchd agent on macOS).
#pragma once

#include "commands/command.h"

namespace tavik_link::service {

// The usage line of the command, also its answer to a missing or unknown
// action word.
inline constexpr const char* kServiceUsage = "usage: tavik-link service <install|uninstall|status> [--home DIR]";

CommandResult service(const Arguments& args);

}  // namespace tavik_link::service
