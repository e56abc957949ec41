// The desktop and run commands' tray: an icon with its menu in the system's
// status bar, on the main thread. Built on the windowing toolkit when this
// build has one; without it both entries fail with kTrayNotBuilt.
#pragma once

#include <expected>
#include <string>

#include "app_config.h"
#include "desktop/state.h"

namespace tavik_link::tray {

inline constexpr const char* kTrayNotBuilt =
    "this build of tavik-link has no tray icon; set TAVIK_COMPUTER_NO_TRAY=1 and use run to serve without one";
inline constexpr const char* kNoTrayHost =
    "no system tray is available in this session (no display or no tray host); set TAVIK_COMPUTER_NO_TRAY=1 "
    "and use run to serve without a tray icon";

// The desktop command: the worker logs in at once when the home has no
// identity.
// `scope_best_effort`: serve a scope the kernel cannot enforce with path
// checks alone (as for serve).
std::expected<void, std::string> desktop(const desktop::DesktopOptions& options, bool scope_best_effort = false);

// The run command with a tray, for a loaded configuration: the worker
// starts without logging in, and a failed start ends the command.
std::expected<void, std::string> serve(const config::ComputerConfig& config, bool scope_best_effort = false);

// What serve hands the worker for a configuration.
desktop::DesktopOptions serve_options(const config::ComputerConfig& config);

}  // namespace tavik_link::tray
