/*
 * Runs a boolean check directly, or under root in a forked child that drops to uid and gid 65534
 * and reports the result through its exit status.
 */
#include "support/unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

bool holds_without_root(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
