/*
 * Starts a program with posix_spawn, with its standard input on /dev/null and its standard output
 * and error sent to two files named after this process's pid and a counter. It tracks the child's
 * pid until the child is reaped. out() and err() reread those files on every call, so
 * wait_for_err() can poll them while the program runs. wait() or the destructor reaps the child.
 * After that, reaped_ makes signal(), wait_for_err() and the destructor leave the pid alone, and a
 * second wait() reports the status kept in status_.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace test_support {

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pointers point into `strings`, which must outlive the result and must not grow; the trailing
// null ends the list, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Numbers each process started here, so two in one test process get different files, e.g.
// process-1234-0 and process-1234-1.
std::atomic<int> next_serial{0};

}  // namespace

BackgroundProcess::BackgroundProcess(const ProcessRequest& request, const std::string& output_directory) {
  std::string stem = output_directory + "/process-" + std::to_string(::getpid()) + "-" +
                     std::to_string(next_serial.fetch_add(1));
  out_file_ = stem + ".out";
  err_file_ = stem + ".err";

  std::vector<std::string> argv_strings{request.program};
  argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
  // The child gets exactly this environment and nothing of the test's own.
  std::vector<std::string> env_strings = request.environment;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
  }
  pid_t pid = 0;
  // posix_spawn does not search PATH, so request.program must name the file itself.
  int spawned = ::posix_spawn(&pid, request.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On failure pid_ stays -1, so running() is false and the destructor, signal() and wait() do
  // nothing to any process.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << request.program << ": " << std::strerror(spawned);
    return;
  }
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Reaping after the kill keeps the child from staying a zombie; the wait is retried when a
    // signal interrupts it.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string BackgroundProcess::out() const { return contents(out_file_); }
std::string BackgroundProcess::err() const { return contents(err_file_); }

bool BackgroundProcess::wait_for_err(const std::string& text, std::chrono::milliseconds guard) const {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    if (pid_ <= 0 || reaped_) return false;
    // Still running? (WNOWAIT leaves the child to be reaped by wait().)
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      // Standard error is read once more because the program may have written the text between the
      // first check and its exit.
      return err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void BackgroundProcess::signal(int number) const {
  // After reaping, the pid may belong to another process, so it is not signalled.
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

ProcessOutcome BackgroundProcess::wait(std::chrono::milliseconds guard) {
  ProcessOutcome outcome;
  if (pid_ <= 0) return outcome;
  if (!reaped_) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) break;
      // Any other waitpid error ends the wait with status_ unchanged.
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "process " << pid_ << " did not end; killing it";
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set on every path, so a later wait() gives the saved status without waiting again.
    reaped_ = true;
  }
  // At most one of these holds; the other outcome field keeps its default.
  if (WIFEXITED(status_)) outcome.exit_status = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  outcome.out = out();
  outcome.err = err();
  return outcome;
}

}  // namespace test_support
