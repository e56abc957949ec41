/*
 * Starts browser_program with one argument through posix_spawnp. The file actions and spawn
 * attributes are built here and destroyed right after the call.
 */
#include "opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/platform.h"

extern char** environ;

namespace tavik_link {

std::expected<pid_t, int> spawn_opener(const std::string& argument) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The caller's signal mask (SIGPIPE blocked on some threads) and an
  // ignored SIGPIPE are not passed on to the opener and what it starts.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  // A process group of 0 puts the child in a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string program = computer::platform::browser_program();
  // posix_spawnp takes non-const char pointers, so the const argument is copied into a string this
  // function owns.
  std::string copy = argument;
  char* argv[] = {program.data(), copy.data(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno; that number is what the caller
  // receives. On success the child is left running and unreaped.
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

}  // namespace tavik_link
