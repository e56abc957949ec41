#include "cli_environment.h"
#include "entry.h"
#include "environment.h"
#include "tray/tray.h"

namespace tavik_link::tray {

desktop::DesktopOptions serve_options(const config::ComputerConfig& config) {
  desktop::DesktopOptions options;
  options.home = config.execution().home;
  options.server = config.login_server().value_or(kDefaultApiBaseUrl);
  options.hostname = cli_environment::hostname_from_program();
  // As read, unchecked: only a login started from the menu sends it.
  auto home = computer::environment::var_os("HOME");
  if (!home) home = computer::environment::var_os("USERPROFILE");
  options.user_home = home.value_or("");
  options.no_browser = false;
  return options;
}

}  // namespace tavik_link::tray
