#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app_config.h"
#include "commands/home_facts.h"
#include "durable_file.h"
#include "platform/executable_path.h"
#include "program_output.h"
#include "service/service_manager.h"
#include "service/service_text.h"
#include "sys_error.h"

namespace tavik_link::service {

namespace {

namespace fs = std::filesystem;

// A service file is a few hundred bytes; anything much larger is not ours.
constexpr std::uintmax_t kServiceFileLimit = 64 * 1024;

// Enough of a manager's message to say what failed.
constexpr std::size_t kMessageLimit = 300;

struct Outcome {
  bool succeeded = false;
  std::string first_line;  // of what the program printed, or why it did not start
};

Outcome run(const Command& command) {
  auto output = program_output(command, ErrorStream::merged);
  if (!output) return {false, command.front() + " could not be started"};
  std::string_view text = output->standard_output;
  std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return {output->succeeded, ""};
  std::size_t end = text.find('\n', start);
  std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return {output->succeeded, std::string(line.substr(0, kMessageLimit))};
}

std::string failure(const Command& command, const Outcome& outcome) {
  std::string said = outcome.first_line.empty() ? "no message" : outcome.first_line;
  return "`" + command_line(command) + "` failed: " + said;
}

// The home of --home or the environment, absolute: the service starts in
// another directory than this shell.
std::string absolute_home(const Arguments& args) {
  std::error_code error;
  fs::path home = fs::absolute(cli_environment::config_home(args), error);
  if (error) return cli_environment::config_home(args);
  home = home.lexically_normal();
  // "home/." normalises to "home/"; the service names it without the slash.
  if (!home.has_filename() && home.has_relative_path()) home = home.parent_path();
  return home.string();
}

// The text of the service file, or nothing when it does not exist. A file
// that cannot be read is a failure.
std::expected<std::optional<std::string>, std::string> read_service_file(const std::string& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::optional<std::string>();
  auto size = fs::file_size(file, error);
  if (error) return std::unexpected(file + ": " + error.message());
  if (size > kServiceFileLimit) return std::unexpected(file + ": larger than a service file of ours can be");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return std::unexpected(file + ": could not be read");
  return std::optional<std::string>(text.str());
}

std::optional<std::string> served_home(const ServiceManager& manager, const std::string& text) {
  auto arguments = manager.arguments(text);
  if (!arguments) return std::nullopt;
  return home_argument(*arguments);
}

// The action's options: those after the action word.
CommandResult scan(const Arguments& args, const std::string& action) {
  Arguments options{"service " + action};
  options.insert(options.end(), args.begin() + 2, args.end());
  return commands::scan_options(options, "service " + action, {});
}

CommandResult install(const Arguments& args) {
  const std::string home = absolute_home(args);
  auto config = config::ComputerConfig::load(home);
  if (!config) {
    return std::unexpected("cannot install the service: " + config::ComputerConfig::file(home) + ": " +
                           config.error().message() +
                           "; activate this home first (tavik-link activate --server URL --code CODE, or "
                           "tavik-link login), then install again");
  }
  auto executable = computer::platform::executable_path();
  if (!executable) return std::unexpected(std::string("cannot install the service: the path of this program is unknown"));
  auto manager = service_manager();
  if (!manager) return std::unexpected("cannot install the service: " + manager.error());
  auto text = manager->render(*executable, home);
  if (!text) return std::unexpected("cannot install the service: " + text.error());

  auto previous = read_service_file(manager->file);
  if (!previous) return std::unexpected("cannot install the service: " + previous.error());
  std::optional<std::string> served_before;
  if (previous->has_value()) served_before = served_home(*manager, **previous);
  // Looked at before the service starts, which would hold the home itself.
  // A reinstall finds its own service there, which try-restart replaces.
  const bool held_by_another = served_before != home && commands::read_home_facts(home).in_use.value_or(false);
  const fs::path file(manager->file);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected("cannot install the service: " + file.parent_path().string() + ": " + error.message());
  if (manager->launchd) {
    // launchd does not create the directory of the log.
    fs::create_directories(fs::path(manager->log_file).parent_path(), error);
  }
  // A temporary beside the file, flushed and renamed over it: the manager
  // never reads half a unit, and a crash leaves the old or the new one.
  if (auto written = computer::durable_file::write(file.parent_path().string(), file.filename().string(), *text,
                                                   /*replace=*/true);
      !written) {
    return std::unexpected("cannot install the service: " + manager->file + ": " + written.error().message());
  }
  // The writer makes private files; a service definition is not secret, and
  // the managers expect the usual mode.
  if (::chmod(manager->file.c_str(), 0644) != 0) {
    return std::unexpected("cannot install the service: " + manager->file + ": " +
                           computer::SysError::last().message());
  }

  for (const Command& command : manager->start_commands(previous->has_value())) {
    Outcome outcome = run(command);
    // Unloading an agent that was not loaded is what we wanted anyway.
    if (!outcome.succeeded && !(manager->launchd && command[1] == "bootout")) {
      return std::unexpected("the service file was written at " + manager->file + ", but " +
                             failure(command, outcome) + "; start it by hand with: " + manager->start_by_hand());
    }
  }
  std::cout << "installed the service: " << manager->file << " runs " << *executable << " for " << home << "\n";
  if (served_before && *served_before != home) std::cout << "it replaces the service of " << *served_before << "\n";
  std::cout << "started; it starts again at each login and after a failure\n";
  if (held_by_another) {
    std::cout << "note: another process serves " << home
              << " now; the service tries again every 10 seconds and takes over once that process stops\n";
  }
  std::cout << std::flush;
  return {};
}

CommandResult uninstall(const Arguments& args) {
  auto manager = service_manager();
  if (!manager) return std::unexpected("cannot uninstall the service: " + manager.error());
  auto text = read_service_file(manager->file);
  if (!text) return std::unexpected("cannot uninstall the service: " + text.error());
  if (!text->has_value()) {
    std::cout << "the service is not installed: " << manager->file << " does not exist\n" << std::flush;
    return {};
  }
  // One service serves one home; naming another one is most likely a slip.
  auto served = served_home(*manager, **text);
  if (cli_environment::option(args, "home") && served && *served != absolute_home(args)) {
    return std::unexpected("the service serves " + *served + ", not " + absolute_home(args) +
                           "; nothing was changed (leave out --home to remove it)");
  }

  const Command stop = manager->stop_command();
  Outcome stopped = run(stop);
  if (::unlink(manager->file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("cannot uninstall the service: " + manager->file + ": " +
                           computer::SysError::last().message());
  }
  const std::string directory = fs::path(manager->file).parent_path().string();
  if (auto flushed = computer::durable_file::flush_directory(directory); !flushed) {
    return std::unexpected("cannot uninstall the service: " + directory + ": " + flushed.error().message());
  }
  for (const Command& command : manager->forget_commands()) run(command);
  if (!stopped.succeeded) {
    return std::unexpected("removed " + manager->file + ", but " + failure(stop, stopped) +
                           "; stop it by hand with: " + manager->stop_by_hand());
  }
  std::cout << "removed the service: " << manager->file << " (stopped";
  if (served) std::cout << "; " << *served << " is no longer served in the background";
  std::cout << ")\n" << std::flush;
  return {};
}

// The manager's answer in a line: its first line, or why there is none.
std::string answer(const Outcome& outcome) {
  if (!outcome.first_line.empty()) return outcome.first_line;
  return outcome.succeeded ? "yes" : "no answer";
}

CommandResult status(const Arguments& args) {
  auto manager = service_manager();
  if (!manager) return std::unexpected("cannot look at the service: " + manager.error());
  auto text = read_service_file(manager->file);
  if (!text) return std::unexpected("cannot look at the service: " + text.error());
  std::cout << "service file: " << manager->file << (text->has_value() ? " (installed)" : " (not installed)")
            << "\n";
  if (text->has_value()) {
    auto served = served_home(*manager, **text);
    std::cout << "serves home: " << served.value_or("unknown (the file names no --home)") << "\n";
    if (cli_environment::option(args, "home") && served && *served != absolute_home(args)) {
      std::cout << "note: " << absolute_home(args) << " is not the home the service serves\n";
    }
  }
  for (const auto& [label, query] : manager->status_queries()) {
    Outcome outcome = run(query);
    if (manager->launchd) {
      // launchctl print describes a loaded agent at length and fails for
      // one that is not; whether it is loaded is the answer kept.
      std::cout << "loaded: " << (outcome.succeeded ? "yes" : "no (" + answer(outcome) + ")") << "\n";
      continue;
    }
    std::cout << label << ": " << answer(outcome) << "\n";
  }
  std::cout << std::flush;
  return {};
}

}  // namespace

CommandResult service(const Arguments& args) {
  if (args.size() < 2) return std::unexpected(std::string(kServiceUsage));
  const std::string& action = args[1];
  if (action != "install" && action != "uninstall" && action != "status") {
    return std::unexpected(std::string(kServiceUsage));
  }
  if (auto valid = scan(args, action); !valid) return valid;
  if (action == "install") return install(args);
  if (action == "uninstall") return uninstall(args);
  return status(args);
}

}  // namespace tavik_link::service
