// Which service manager keeps the Computer running on this platform (systemd
// on Linux, launchd on macOS), where its file for us lives, and the commands
// that start, stop and describe our service.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavik_link::service {

using Command = std::vector<std::string>;

struct ServiceManager {
  bool launchd = false;
  std::string file;      // the unit or property list
  std::string log_file;  // launchd only: where the agent's output goes

  // The file's text for `executable` serving `home`.
  std::expected<std::string, std::string> render(const std::string& executable, const std::string& home) const;
  // The program arguments the file names; nothing when it cannot be read so.
  std::optional<std::vector<std::string>> arguments(const std::string& text) const;

  // Run in order after the file is written; `replaced` when it replaced an
  // earlier one, whose process must then pick up the new file.
  std::vector<Command> start_commands(bool replaced) const;
  // What a person types to start it when start_commands failed.
  std::string start_by_hand() const;
  // Stops the service and keeps it from starting again; run before the file
  // is removed.
  Command stop_command() const;
  // Run after the file is removed (systemd forgets the unit); may be empty.
  std::vector<Command> forget_commands() const;
  // What a person types to stop it when stop_command failed.
  std::string stop_by_hand() const;
  // The questions whose answers status shows, each with its label.
  std::vector<std::pair<std::string, Command>> status_queries() const;
};

// The manager of this platform with its file under the user's HOME (and
// XDG_CONFIG_HOME for systemd); fails when HOME is not an absolute path.
std::expected<ServiceManager, std::string> service_manager();

// `command` as one would type it, arguments with spaces in single quotes.
std::string command_line(const Command& command);

}  // namespace tavik_link::service
