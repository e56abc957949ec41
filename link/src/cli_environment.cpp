#include "cli_environment.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "environment.h"
#include "platform/platform.h"
#include "unique_fd.h"
#include "utf8.h"

extern char** environ;

namespace tavik_link {

namespace cli_environment {

std::optional<std::string> option(const Arguments& args, const std::string& name) {
  const std::string token = "--" + name;
  auto it = std::find(args.begin(), args.end(), token);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

std::string config_home(const Arguments& args) {
  if (auto home = option(args, "home")) return *home;
  if (auto home = computer::environment::var_os("TAVIK_COMPUTER_HOME"); home && !home->empty()) {
    return *home;
  }
  return default_config_home();
}

namespace {

// Runs `hostname` from the search path and returns its standard output, or
// nothing when it cannot be started. Its exit status is not consulted.
std::optional<std::string> run_hostname_program() {
  int fds[2];
  if (computer::platform::pipe_cloexec(fds) != 0) return std::nullopt;
  computer::UniqueFd read_end(fds[0]);
  computer::UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "hostname";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;

  std::string output;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace

std::string hostname() {
  auto value = computer::environment::var_text("HOSTNAME");
  if (!value) value = computer::environment::var_text("COMPUTERNAME");
  if (value) {
    std::string_view trimmed = computer::utf8::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto output = run_hostname_program()) {
    std::string decoded = computer::utf8::decode_lossy(*output);
    std::string_view trimmed = computer::utf8::trim(decoded);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Computer";
}

std::expected<std::string, std::string> user_home_directory() {
  if (auto home = computer::environment::home_directory()) return *home;
  return std::unexpected("native home directory is unavailable or not a local absolute path");
}

bool no_tray() { return computer::environment::var_os("TAVIK_COMPUTER_NO_TRAY").has_value(); }

}  // namespace cli_environment

std::string default_config_home() {
  auto base = computer::environment::var_os("HOME");
  if (!base) base = computer::environment::var_os("USERPROFILE");
  std::string home = base ? *base : ".";
  if (!home.empty() && home.back() != '/') home.push_back('/');
  return home + ".tavik-link";
}

}  // namespace tavik_link
