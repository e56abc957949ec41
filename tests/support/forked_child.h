// A child made with fork() that a test must not leave behind: it is killed
// and reaped on every way out of the test, failed assertions included.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace test_support {

class ForkedChild {
 public:
  explicit ForkedChild(pid_t pid) : pid_(pid) {}
  ~ForkedChild() {
    if (pid_ > 0) kill_and_reap();
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Waits for the child to end by itself; returns its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // Kills the child with SIGKILL and reaps it; returns its wait status.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    return reap();
  }

 private:
  pid_t pid_;
};

}  // namespace test_support
