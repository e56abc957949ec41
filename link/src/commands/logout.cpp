#include "commands/logout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "app_config.h"
#include "commands/home_facts.h"
#include "durable_file.h"
#include "instance.h"
#include "sys_error.h"
#include "tools/command_runner/ownership.h"
#include "tools/execution_ledger.h"

namespace tavik_link::commands {

namespace {

namespace ledger = computer::tools::execution_ledger;
namespace ownership = computer::tools::command_runner::ownership;

std::expected<std::size_t, std::string> count_waiting(const std::string& state_directory) {
  auto settlements = ledger::count_waiting(state_directory);
  if (!settlements) return std::unexpected(settlements.error().message);
  auto commands = ownership::backlog(state_directory + "/commands");
  if (!commands) return std::unexpected(commands.error().message);
  return *settlements + commands->reports;
}

// Removes `path`; one already gone is fine.
CommandResult remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(path + ": " + computer::SysError::last().message());
}

}  // namespace

std::string waiting_message(std::size_t waiting) {
  return std::to_string(waiting) +
         " outcomes still wait for the server; run the Computer until they are delivered, or sign out anyway "
         "with --force";
}

CommandResult logout(const Arguments& args) {
  if (auto valid = scan_options(args, "logout", {"--force"}); !valid) return valid;
  const bool force = has_flag(args, "--force");
  const std::string home = cli_environment::config_home(args);
  const std::string file = config::ComputerConfig::file(home);

  // Looked at before the locks, whose taking would create a missing home.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 && errno == ENOENT) {
    return std::unexpected("nothing to sign out: " + file + " does not exist");
  }
  // Held until the end, so that no process starts serving this identity
  // while it is being removed.
  auto owned = computer::Ownership::acquire(home);
  if (!owned) return std::unexpected(owned.error().message());

  auto config = config::ComputerConfig::load(home);
  if (!config && !force) {
    return std::unexpected(file + ": " + config.error().message() +
                           "; nothing was removed (--force removes the file anyway)");
  }
  auto waiting = count_waiting(state_directory(home));
  if (!waiting && !force) {
    return std::unexpected("cannot count the outcomes waiting for the server: " + waiting.error() +
                           "; nothing was removed (--force signs out anyway)");
  }
  if (waiting && *waiting > 0 && !force) return std::unexpected(waiting_message(*waiting));

  // config.json first: without it the home is signed out, and a metadata
  // file left by a crash names no usable identity.
  if (auto removed = remove_file(file); !removed) return removed;
  if (config) {
    if (auto removed = remove_file(config->metadata_file()); !removed) return removed;
  }
  if (auto flushed = computer::durable_file::flush_directory(home); !flushed) {
    return std::unexpected(home + ": " + flushed.error().message());
  }
  std::cout << "signed out: removed the identity";
  if (config) std::cout << " of computer " << config->execution().computer_id;
  std::cout << " from " << home << "\n";
  if (waiting && *waiting > 0) {
    // Left in place: they are the only record of work done on this machine.
    std::cout << *waiting << " outcomes not delivered to the server stay in "
              << state_directory(home) << "\n";
  }
  std::cout.flush();
  return {};
}

}  // namespace tavik_link::commands
