/*
 * Starts a shell command under a Landlock ruleset. The ruleset is built in this process, and the
 * argument and environment vectors are turned into null-terminated char* arrays.
 * platform::spawn_confined then starts /bin/sh -c with those arrays. The environment is the
 * current one with every TMPDIR, TMP and TEMP entry replaced by the confinement's temporary
 * directory.
 */
#include "tools/command_confined.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/confined_spawn.h"
#include "platform/landlock.h"
#include "unique_fd.h"

// The process environment, which POSIX leaves for the program to declare.
extern char** environ;

namespace computer::tools::command_process {

namespace {

// The names a program looks for its temporary directory under.
constexpr std::string_view kTemporaryNames[] = {"TMPDIR", "TMP", "TEMP"};

bool names_temporary(std::string_view entry) {
  for (std::string_view name : kTemporaryNames) {
    // Only "NAME=" entries match. The size check keeps the '=' index in range, and "TMPDIR=x" is
    // not taken for TMP because its fourth character is 'D'.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

// The agent's environment with the temporary directory replaced.
std::vector<std::string> command_environment(const std::string& tmpdir) {
  std::vector<std::string> entries;
  // A null environ yields an empty list instead of a dereference.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!names_temporary(*entry)) entries.emplace_back(*entry);
  }
  // Each name is added exactly once, after all inherited entries of it were dropped above.
  for (std::string_view name : kTemporaryNames) entries.push_back(std::string(name) + "=" + tmpdir);
  return entries;
}

// The pointers point into `texts`, which must outlive the list and stay unresized. The trailing
// null ends the array as exec-style calls expect.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

ToolResult<pid_t> spawn_confined_shell(const std::string& command, const std::string& cwd, int out, int err,
                                       const Confinement& confinement) {
  // Built in this process, where a failure is an ordinary error: the child
  // only enters it.
  int built = platform::landlock_ruleset(confinement.rules);
  if (built < 0) {
    return std::unexpected(ToolError::failed("command confinement failed: " + SysError::last().message()));
  }
  // Owned, so the ruleset descriptor is closed on every return path, after the spawn has used it.
  UniqueFd ruleset(built);

  std::vector<std::string> arguments{"/bin/sh", "-c", command};
  std::vector<std::string> environment = command_environment(confinement.tmpdir);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  platform::ConfinedSpawn spawn;
  spawn.program = argv[0];
  spawn.argv = argv.data();
  spawn.envp = envp.data();
  spawn.cwd = cwd.c_str();
  spawn.stdout_fd = out;
  spawn.stderr_fd = err;
  spawn.ruleset_fd = ruleset.get();
  // argv and envp point into the local vectors, which live until this call returns.
  pid_t pid = platform::spawn_confined(spawn);
  if (pid < 0) return std::unexpected(ToolError::last_os_error());
  if (pid == 0) return std::unexpected(ToolError::failed("native command has no process identity"));
  return pid;
}

}  // namespace computer::tools::command_process
