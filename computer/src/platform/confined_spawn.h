// Starting a program whose process confines itself (Landlock) before it
// runs: the step between fork and exec that posix_spawn cannot take.
#pragma once

#include <sys/types.h>

namespace computer::platform {

struct ConfinedSpawn {
  const char* program = nullptr;      // absolute path, run as is
  char* const* argv = nullptr;        // null-terminated
  char* const* envp = nullptr;        // null-terminated
  const char* cwd = nullptr;          // the working directory
  int stdout_fd = -1;                 // becomes the child's standard output
  int stderr_fd = -1;                 // and its standard error
  int ruleset_fd = -1;                // from landlock_ruleset; -1 for none
};

// Starts `spawn.program` as the leader of a new process group, with no
// signal blocked and every signal at its default action, standard input
// from /dev/null and the two given descriptors as standard output and
// error, in `spawn.cwd`, confined to the ruleset with no new privileges.
// Between fork and exec the child makes system calls only; a step that
// fails there ends the child with status 127, and its errno comes back here
// through a close-on-exec pipe. Returns the child's pid, or -1 with errno
// set to the error of the failing step (a child that failed is reaped).
// EOPNOTSUPP where the system has no Landlock.
pid_t spawn_confined(const ConfinedSpawn& spawn);

}  // namespace computer::platform
