#include "platform/confined_spawn.h"

#include <cerrno>

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "platform/landlock.h"
#include "platform/socket_filter.h"
#endif

namespace computer::platform {

#ifdef __linux__

namespace {

// The child's own stack while it shares this process's memory; what it runs
// before exec needs a few hundred bytes.
constexpr std::size_t kChildStackBytes = 64 * 1024;

struct ChildArguments {
  const ConfinedSpawn* spawn;
  int status_fd;  // write end of the status pipe, close-on-exec
};

// Makes `fd` the descriptor `target`, open across exec.
int move_to(int fd, int target) {
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Hands errno to the parent and ends the child as a shell would when it
// cannot run a program.
[[noreturn]] void fail_child(int status_fd) {
  int code = errno;
  while (::write(status_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child, on its own stack but in the parent's memory until the
// exec: system calls only, nothing that allocates or takes a lock.
int child_main(void* raw) {
  const auto* args = static_cast<const ChildArguments*>(raw);
  const ConfinedSpawn& spawn = *args->spawn;
  // Every signal arrives blocked (the parent blocked them around the
  // clone), so no handler of the agent can run here; they are all put back
  // to their default action, which also undoes an inherited "ignore". The
  // C library's own signals refuse the change, harmlessly: exec resets them.
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail_child(args->status_fd);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail_child(args->status_fd);
  if (move_to(null_fd, STDIN_FILENO) != 0) fail_child(args->status_fd);
  if (move_to(spawn.stdout_fd, STDOUT_FILENO) != 0) fail_child(args->status_fd);
  if (move_to(spawn.stderr_fd, STDERR_FILENO) != 0) fail_child(args->status_fd);
  if (::chdir(spawn.cwd) != 0) fail_child(args->status_fd);
  if (spawn.ruleset_fd >= 0) {
    if (landlock_restrict_self(spawn.ruleset_fd) != 0) fail_child(args->status_fd);
    // Where this build has no socket filter, Landlock alone confines.
    if (deny_unix_sockets() != 0 && errno != EOPNOTSUPP) fail_child(args->status_fd);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_child(args->status_fd);
  ::execve(spawn.program, spawn.argv, spawn.envp);
  fail_child(args->status_fd);
}

}  // namespace

pid_t spawn_confined(const ConfinedSpawn& spawn) {
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return -1;
  void* stack =
      ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int saved = errno;
    ::close(status_fds[0]);
    ::close(status_fds[1]);
    errno = saved;
    return -1;
  }
  ChildArguments args{&spawn, status_fds[1]};
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // CLONE_VM | CLONE_VFORK: the child borrows this process's memory instead
  // of copying its page tables (a fork of a large agent costs in proportion
  // to its size), and this thread waits until the child has exec'd or
  // exited; the stack is the child's own, so nothing of this frame is
  // touched. The status pipe's write end goes away with the exec.
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &args);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStackBytes);
  ::close(status_fds[1]);
  if (pid < 0) {
    ::close(status_fds[0]);
    errno = clone_error;
    return -1;
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(status_fds[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_fds[0]);
  if (got != static_cast<ssize_t>(sizeof child_error)) return pid;  // the exec closed the pipe: started
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  errno = child_error;
  return -1;
}

#else

pid_t spawn_confined(const ConfinedSpawn&) {
  errno = EOPNOTSUPP;
  return -1;
}

#endif

}  // namespace computer::platform
