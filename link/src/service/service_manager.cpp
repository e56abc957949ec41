/*
 * Chooses between a launchd agent (when the platform reports "macos") and a systemd user unit, and
 * fixes where that file lives under the user's HOME. It also builds the command lines that start,
 * stop, forget and query the service. service_manager() must succeed first; every ServiceManager
 * method then branches only on the launchd flag and reuses the stored file path. The commands come
 * back as argument vectors for a caller to run, while the by-hand variants go through command_line
 * to give text a person can paste into a shell.
 */
#include "service/service_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/platform.h"
#include "service/launchd_plist.h"
#include "service/systemd_unit.h"

namespace tavik_link::service {

namespace {

// Copies of the header's string_view names, so they can be joined with + and placed in initializer
// lists of std::string.
const std::string kUnit(kSystemdUnitName);
const std::string kLabel(kLaunchdLabel);

// Every systemd command goes to the per-user manager: systemctl({"is-active", kUnit}) yields
// systemctl --user is-active tavik-link.service.
Command systemctl(std::initializer_list<std::string> arguments) {
  Command command{"systemctl", "--user"};
  command.insert(command.end(), arguments);
  return command;
}

// The current user's launchd login domain, e.g. gui/501 for uid 501; the agent's service target is
// this plus "/" and the label.
std::string gui_domain() { return "gui/" + std::to_string(::getuid()); }

// An environment value, when set and absolute: systemd and launchd ignore a
// relative base, and so do we.
std::optional<std::string> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<ServiceManager, std::string> service_manager() {
  auto home = absolute_variable("HOME");
  if (!home) return std::unexpected(std::string("HOME is not set to an absolute path, so the service file has no place"));
  ServiceManager manager;
  // Any other OS name falls through to systemd, so every platform but macOS gets a unit path.
  if (std::string_view(computer::platform::os_name()) == "macos") {
    manager.launchd = true;
    manager.file = *home + "/Library/LaunchAgents/" + kLabel + ".plist";
    manager.log_file = *home + "/Library/Logs/Tavik Link.log";
    return manager;
  }
  // With XDG_CONFIG_HOME unset or relative and HOME=/home/u, the unit lands at
  // /home/u/.config/systemd/user/tavik-link.service.
  std::string base = absolute_variable("XDG_CONFIG_HOME").value_or(*home + "/.config");
  manager.file = base + "/systemd/user/" + kUnit;
  return manager;
}

std::expected<std::string, std::string> ServiceManager::render(const std::string& executable,
                                                               const std::string& home) const {
  if (launchd) return launchd_plist(executable, home, log_file);
  return systemd_unit(executable, home);
}

std::optional<std::vector<std::string>> ServiceManager::arguments(const std::string& text) const {
  if (launchd) return launchd_program_arguments(text);
  return systemd_exec_arguments(text);
}

std::vector<Command> ServiceManager::start_commands(bool replaced) const {
  if (launchd) {
    std::vector<Command> commands;
    // A loaded agent keeps its old definition; bootstrap of a loaded label
    // fails. Unloading first is what makes the new file count.
    if (replaced) commands.push_back({"launchctl", "bootout", gui_domain() + "/" + kLabel});
    commands.push_back({"launchctl", "bootstrap", gui_domain(), file});
    return commands;
  }
  // daemon-reload comes first so systemd reads the newly written file before enable --now links
  // and starts it.
  std::vector<Command> commands{systemctl({"daemon-reload"}), systemctl({"enable", "--now", kUnit})};
  // enable --now leaves a running process on the old unit alone.
  if (replaced) commands.push_back(systemctl({"try-restart", kUnit}));
  return commands;
}

std::string ServiceManager::start_by_hand() const {
  if (launchd) return command_line({"launchctl", "bootstrap", gui_domain(), file});
  // Only the reload and enable steps; the try-restart used for a replaced unit is not part of this
  // hand-typed text.
  return command_line(systemctl({"daemon-reload"})) + " && " + command_line(systemctl({"enable", "--now", kUnit}));
}

Command ServiceManager::stop_command() const {
  if (launchd) return {"launchctl", "bootout", gui_domain() + "/" + kLabel};
  return systemctl({"disable", "--now", kUnit});
}

// launchd needs nothing after bootout, so the list is empty there.
std::vector<Command> ServiceManager::forget_commands() const {
  if (launchd) return {};
  return {systemctl({"daemon-reload"})};
}

std::string ServiceManager::stop_by_hand() const {
  if (launchd) return command_line({"launchctl", "bootout", gui_domain() + "/" + kLabel});
  // Typed by hand, stop only ends the process; unlike stop_command it leaves the unit enabled.
  return command_line(systemctl({"stop", kUnit}));
}

std::vector<std::pair<std::string, Command>> ServiceManager::status_queries() const {
  if (launchd) return {{"launchd", {"launchctl", "print", gui_domain() + "/" + kLabel}}};
  return {{"enabled", systemctl({"is-enabled", kUnit})}, {"active", systemctl({"is-active", kUnit})}};
}

std::string command_line(const Command& command) {
  std::string line;
  for (const std::string& argument : command) {
    if (!line.empty()) line += ' ';
    // Words without shell-special characters go out bare; any other word is single-quoted, since
    // the shell takes every character inside single quotes literally.
    if (argument.find_first_of(" \t'\"\\$&;<>|*?") == std::string::npos) {
      line += argument;
      continue;
    }
    line += '\'';
    // A single quote cannot appear inside single quotes, so each one closes the quote, adds an
    // escaped quote and reopens: it's becomes 'it'\''s'.
    for (char c : argument) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace tavik_link::service
