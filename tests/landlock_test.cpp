// Landlock rulesets and the confined start of a program, with real
// processes: what a confined child can and cannot reach, and how a step that
// fails between fork and exec comes back.
#include "platform/landlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/confined_spawn.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using computer::platform::ConfinedSpawn;
using computer::platform::LandlockAccess;
using computer::platform::LandlockRule;

// Skips the test when landlock_abi reports zero or less.
#define SKIP_WITHOUT_LANDLOCK()                                                         \
  if (computer::platform::landlock_abi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock"

// status is filled in by waitpid and stays -1 when the spawn failed.
struct Finished {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `script` with /bin/sh under `ruleset_fd` (-1 for none) and waits for it.
Finished run_confined(const std::string& script, int ruleset_fd, const std::string& cwd = "/") {
  // Both output streams share one pipe. The parent closes its write end after spawning, so the
  // read loop reaches end of file once the child side closes; then the child is reaped.
  int fds[2];
  EXPECT_EQ(computer::platform::pipe_cloexec(fds), 0);
  std::vector<std::string> arguments{"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The child's only environment variable is PATH.
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  ConfinedSpawn spawn;
  spawn.program = "/bin/sh";
  spawn.argv = argv.data();
  spawn.envp = envp;
  spawn.cwd = cwd.c_str();
  spawn.stdout_fd = fds[1];
  spawn.stderr_fd = fds[1];
  spawn.ruleset_fd = ruleset_fd;
  pid_t pid = computer::platform::spawn_confined(spawn);
  ::close(fds[1]);
  Finished finished;
  if (pid < 0) {
    ADD_FAILURE() << "spawn failed: errno " << errno;
    ::close(fds[0]);
    return finished;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    // Interrupted reads are retried; end of file or any other error ends the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    finished.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  EXPECT_EQ(::waitpid(pid, &finished.status, 0), pid);
  return finished;
}

// Gives -1 when the child did not exit normally, for example when a signal killed it.
int exit_code(const Finished& finished) {
  return WIFEXITED(finished.status) ? WEXITSTATUS(finished.status) : -1;
}

// Read-execute on the system directories lets /bin/sh and its tools run, and /dev/null is writable
// so redirections to it work.
std::vector<LandlockRule> system_rules() {
  std::vector<LandlockRule> rules;
  for (const char* folder : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) {
    rules.push_back({folder, LandlockAccess::ReadExecute});
  }
  rules.push_back({"/dev/null", LandlockAccess::ReadWrite});
  return rules;
}

TEST(Landlock, AbiIsZeroOrAKnownVersion) {
  int abi = computer::platform::landlock_abi();
  EXPECT_GE(abi, 0);
  if (abi == 0) GTEST_SKIP() << "the kernel lacks Landlock";
  EXPECT_LT(abi, 100);
}

TEST(Landlock, ConfinedChildReachesWhatTheRulesGrantAndNothingElse) {
  SKIP_WITHOUT_LANDLOCK();
  test_support::TempDir dir;
  ::mkdir((dir / "rw").c_str(), 0700);
  ::mkdir((dir / "ro").c_str(), 0700);
  test_support::write_file(dir / "ro/kept", "kept\n");
  test_support::write_file(dir / "secret", "secret\n");
  auto rules = system_rules();
  rules.push_back({dir / "rw", LandlockAccess::ReadWrite});
  rules.push_back({dir / "ro", LandlockAccess::ReadExecute});
  // Paths that do not exist are skipped, not an error.
  rules.push_back({dir / "missing", LandlockAccess::ReadWrite});
  rules.push_back({"/no/such/folder", LandlockAccess::ReadExecute});
  // Returns a ruleset descriptor, which must be close-on-exec, or a negative value with errno set.
  int ruleset = computer::platform::landlock_ruleset(rules);
  ASSERT_GE(ruleset, 0) << errno;
  EXPECT_EQ(::fcntl(ruleset, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  struct Case {
    std::string script;
    int exit_code;
    std::string output;
  } cases[] = {
      {"cat " + dir / "secret", 1, "Permission denied"},
      {"echo x > " + dir / "new", 2, "Permission denied"},
      {"echo x > " + dir / "ro/new", 2, "Permission denied"},
      {"cat " + dir / "ro/kept", 0, "kept"},
      {"echo made > " + dir / "rw/made && cat " + dir / "rw/made", 0, "made"},
      {"echo gone > /dev/null && echo ok", 0, "ok"},
  };
  // cat exits 1 when a read is denied, and the shell exits 2 when it cannot open a redirection
  // target.
  for (const Case& c : cases) {
    Finished finished = run_confined(c.script, ruleset);
    EXPECT_EQ(exit_code(finished), c.exit_code) << c.script << ": " << finished.output;
    EXPECT_NE(finished.output.find(c.output), std::string::npos) << c.script << ": " << finished.output;
  }
  ::close(ruleset);
  // This process was never confined.
  EXPECT_EQ(test_support::read_file(dir / "secret"), "secret\n");
}

// Checks that the child leads its own process group and that its standard input is at end of file
// at once, so read prints status 1. It also checks that yes is ended by SIGPIPE when head closes
// the pipe.
TEST(Landlock, ChildLeadsItsGroupWithEmptyInputAndDefaultSignals) {
  // As an agent may: the child must not inherit it, or `yes` would see
  // write errors instead of being ended by the signal.
  struct sigaction ignore{};
  // SIGPIPE is ignored only in this process and restored afterwards.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Finished finished = run_confined(
      "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && printf leader; read x; echo $?; "
      "yes | head -c 2 >/dev/null; echo done",
      -1);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(exit_code(finished), 0);
  EXPECT_EQ(finished.output, "leader1\ndone\n");
}

struct PreExecCase {
  const char* name;
  int expected_errno;
};

class PreExecFailure : public ::testing::TestWithParam<PreExecCase> {};

// A step that fails in the child between fork and exec is reported as -1 from spawn_confined, with
// the child's errno in errno, and the child has already been reaped.
TEST_P(PreExecFailure, ComesBackAsTheChildsErrno) {
  const PreExecCase& c = GetParam();
  std::string name = c.name;
  // /dev/null receives both output streams and, for NotARuleset, is also a descriptor that is not
  // a Landlock ruleset.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::string cwd = "/";
  std::string program = "/bin/sh";
  int ruleset = -1;
  if (name == "MissingWorkingDirectory") cwd = "/no/such/directory";
  if (name == "MissingProgram") program = "/no/such/program";
  if (name == "NotARuleset") {
    if (computer::platform::landlock_abi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
    ruleset = null_fd;
  }
  char* argv[] = {program.data(), nullptr};
  char* envp[] = {nullptr};
  ConfinedSpawn spawn;
  spawn.program = program.c_str();
  spawn.argv = argv;
  spawn.envp = envp;
  spawn.cwd = cwd.c_str();
  spawn.stdout_fd = null_fd;
  spawn.stderr_fd = null_fd;
  spawn.ruleset_fd = ruleset;
  // Cleared so that a leftover errno cannot pass for the child's error.
  errno = 0;
  pid_t pid = computer::platform::spawn_confined(spawn);
  int error = errno;
  ::close(null_fd);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(error, c.expected_errno);
  // The failed child has been reaped: no child of this test is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Steps, PreExecFailure,
                         ::testing::Values(PreExecCase{"MissingWorkingDirectory", ENOENT},
                                           PreExecCase{"MissingProgram", ENOENT},
                                           PreExecCase{"NotARuleset", EBADFD}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
