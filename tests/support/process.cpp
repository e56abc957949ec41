/*
 * Runs a program to completion for tests. run_process spawns it with stdout and stderr on two
 * close-on-exec pipes and stdin on /dev/null, collects both streams through drain, then reaps the
 * child and records its exit status or terminating signal. Failures to set up, start or reap the
 * child are reported as gtest failures, and the outcome collected so far is returned.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "unique_fd.h"

namespace test_support {

namespace {

using computer::UniqueFd;

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (computer::platform::pipe_cloexec(fds) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The pointers point into the strings' own buffers, so the strings must outlive the result and not
// be resized; the trailing nullptr ends the array as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Reads both pipes until both reach end of file; polling them together keeps
// a child that fills one pipe while we block on the other from deadlocking.
void drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  while (out_fd || err_fd) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    std::pair<UniqueFd*, std::string*> streams[] = {{&out_fd, &out}, {&err_fd, &err}};
    for (int i = 0; i < 2; ++i) {
      // A stream already closed has fd -1 and is skipped.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes that stream; the loop ends once both are closed.
      if (n <= 0) {
        streams[i].first->reset();  // a negative fd is ignored by poll
        continue;
      }
      streams[i].second->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

ProcessOutcome run_process(const ProcessRequest& request) {
  ProcessOutcome outcome;
  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }

  std::vector<std::string> argv_strings{request.program};
  argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
  // Copied because pointers() needs writable strings; the child's environment is exactly this
  // list.
  std::vector<std::string> env_strings = request.environment;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
  }
  pid_t pid = 0;
  // posix_spawn does no PATH search, so program must be a path to the executable.
  int spawned = ::posix_spawn(&pid, request.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must close here; while they stay open, drain never sees end of file
  // and blocks forever.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << request.program << ": " << std::strerror(spawned);
    return outcome;
  }

  drain(out_read, err_read, outcome.out, outcome.err);
  int status = 0;
  // Retried on EINTR so a signal does not leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return outcome;
    }
  }
  // At most one of exit_status and signal is set.
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace test_support
