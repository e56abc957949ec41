// Commands under a scope through the real spawner: the shell and every
// process it starts (also one that leaves its group and session) reach the
// allowed folders, the system, a few devices and their own TMPDIR, and
// nothing else. Each case is a real shell command.
#include "tools/command_confined.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/landlock.h"
#include "scope/landlock_rules.h"
#include "support/io_driver.h"
#include "support/memory_sink.h"
#include "support/test_support.h"
#include "tools/command_process.h"

namespace {

namespace asio = boost::asio;
using namespace computer::tools;
using namespace computer::tools::command_process;
using computer::scope::Folder;
using computer::scope::Scope;
using test_support::MemorySink;

// Sets or unsets a variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct Ended {
  std::optional<int> exit_code;
  std::string output;
};

// An allowed folder to work in, a read-only one, a place outside with a
// secret, and the command's temporary directory.
class ConfinedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (computer::platform::landlock_abi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
    for (const char* name : {"work", "docs", "outside", "tmp"}) ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    test_support::write_file(dir / "docs/readme", "read me\n");
    test_support::write_file(dir / "outside/secret", "the secret\n");
    scope = Scope({Folder{dir / "work", false}, Folder{dir / "docs", true}});
  }

  // The text with @WORK@, @DOCS@, @OUTSIDE@ and @TMP@ replaced by the paths.
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
        {"@WORK@", dir / "work"}, {"@DOCS@", dir / "docs"}, {"@OUTSIDE@", dir / "outside"}, {"@TMP@", dir / "tmp"}};
    for (const auto& [name, value] : names) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  Ended run(const std::string& command) {
    Confinement confinement{computer::scope::command_rules(scope, dir / "tmp"), dir / "tmp"};
    auto spawned = spawn(expand(command), dir / "work", &confinement);
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().message);
    if (!spawned) return {};
    asio::io_context io;
    auto sink = std::make_shared<MemorySink>();
    auto state = std::make_shared<CommandState>("0f8fad5b-d9cb-469f-a165-70867728950e", dir / "work", sink, false);
    state->attach_tree(spawned->pid());
    TaskHandle reaper = start(io.get_executor(), std::move(*spawned), state, {});
    bool ended = test_support::run_until(io, [&] { return state->completion()->finished() && reaper.done(); });
    if (!ended) {
      state->terminate();
      test_support::run_until(io, [&] { return reaper.done(); });
      ADD_FAILURE() << "command did not end: " << command;
    }
    return Ended{state->completion()->exit_code(), sink->data()};
  }

  test_support::TempDir dir;
  Scope scope;
};

struct Case {
  const char* name;
  const char* command;
  std::optional<int> exit_code;  // absent: any failure
  const char* output;            // contained in the output
};

class ConfinedCase : public ConfinedCommand, public ::testing::WithParamInterface<Case> {};

TEST_P(ConfinedCase, ReachesOnlyWhatTheScopeGrants) {
  const Case& c = GetParam();
  Ended ended = run(c.command);
  if (c.exit_code) {
    EXPECT_EQ(ended.exit_code, c.exit_code) << ended.output;
  } else {
    EXPECT_NE(ended.exit_code, 0) << ended.output;
  }
  EXPECT_NE(ended.output.find(expand(c.output)), std::string::npos) << ended.output;
  EXPECT_EQ(ended.output.find("the secret"), std::string::npos) << ended.output;
  // Nothing outside changed.
  EXPECT_EQ(test_support::read_file(dir / "outside/secret"), "the secret\n");
  struct stat status{};
  EXPECT_NE(::stat((dir / "outside/new").c_str(), &status), 0);
  EXPECT_NE(::stat((dir / "docs/new").c_str(), &status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ConfinedCase,
    ::testing::Values(
        Case{"CatOutside", "cat @OUTSIDE@/secret", 1, "Permission denied"},
        Case{"WriteOutside", "echo x > @OUTSIDE@/new", 2, "Permission denied"},
        Case{"RemoveOutside", "rm -rf @OUTSIDE@", std::nullopt, "Permission denied"},
        Case{"ListRoot", "ls /", std::nullopt, "Permission denied"},
        Case{"GrandchildInItsOwnSession", "setsid -w sh -c 'cat @OUTSIDE@/secret'", 1, "Permission denied"},
        Case{"BackgroundGrandchild", "(sh -c 'cat @OUTSIDE@/secret') & wait $!", 1, "Permission denied"},
        // /proc is readable, but its links into other processes' file
        // systems lead nowhere new: what they reach is checked as itself.
        Case{"TheAgentsRootThroughProc", "ls /proc/$PPID/root/", 2, "Permission denied"},
        Case{"ItsOwnRootThroughProc", "cat /proc/self/root@OUTSIDE@/secret", 1, "Permission denied"},
        Case{"ListSystemPrograms", "ls /usr/bin", 0, "\nsh\n"},
        Case{"Git", "git --version", 0, "git version"},
        Case{"WriteInItsFolder", "echo made > made && mkdir sub && mv made sub/ && cat @WORK@/sub/made", 0, "made"},
        Case{"WriteInTmpdir",
             "echo temp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\" && echo \"$TMPDIR $TMP $TEMP\"", 0,
             "temp\n@TMP@ @TMP@ @TMP@"},
        Case{"MoveFromTmpdirIntoItsFolder", "echo moved > \"$TMPDIR/m\" && mv \"$TMPDIR/m\" m && cat m", 0, "moved"},
        Case{"ReadTheReadOnlyFolder", "cat @DOCS@/readme", 0, "read me"},
        Case{"WriteTheReadOnlyFolder", "echo x > @DOCS@/new", 2, "Permission denied"},
        Case{"Devices", "head -c 4 /dev/urandom | wc -c; head -c 2 /dev/zero | wc -c; echo x > /dev/null; "
                        "echo to-stderr > /dev/stderr",
             0, "4\n2\nto-stderr"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfinedCommand, AUnixSocketOutsideCannotBeReached) {
  // The way to an ssh agent, a session bus or a container daemon: a socket
  // file outside the folders, listened on by a process outside the scope.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir / "outside/agent.sock";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  Ended ended = run("echo hello | socat - UNIX-CONNECT:@OUTSIDE@/agent.sock");
  EXPECT_NE(ended.exit_code, 0);
  EXPECT_NE(ended.output.find("Permission denied"), std::string::npos) << ended.output;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);

  // Pairs within the tree still work: the shell's own plumbing needs none,
  // but programs that talk to their children over a socket pair do.
  Ended paired = run("echo paired | socat - SYSTEM:cat,pty=0,socktype=1");
  EXPECT_EQ(paired.exit_code, 0) << paired.output;
  EXPECT_EQ(paired.output, "paired\n");
}

TEST_F(ConfinedCommand, ProcessesOutsideTheTreeCannotBeSignalled) {
  if (computer::platform::landlock_abi() < 6) GTEST_SKIP() << "the kernel's Landlock has no signal scope";
  // $PPID is this test process, which stands for the agent.
  Ended ended = run("kill -0 $PPID; echo \"outside: $?\"; sleep 5 & kill $!; wait $!; echo \"own child: $?\"");
  EXPECT_NE(ended.output.find("Operation not permitted"), std::string::npos) << ended.output;
  EXPECT_NE(ended.output.find("outside: 1"), std::string::npos) << ended.output;
  EXPECT_NE(ended.output.find("own child: 143"), std::string::npos) << ended.output;
}

TEST_F(ConfinedCommand, GitReadsTheUsersConfiguration) {
  // git stops at a configuration file it may not read; the user's own is
  // granted read only, so a commit in the folder carries the user's name.
  ASSERT_EQ(::mkdir((dir / "home").c_str(), 0700), 0);
  test_support::write_file(dir / "home/.gitconfig", "[user]\n\tname = Ana\n\temail = ana@example.com\n");
  ScopedEnv home("HOME", dir / "home");
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  Ended ended = run(
      "git init -q repo && cd repo && echo a > a && git add a && git commit -qm first && "
      "git log --format=%an && git config --global user.name x");
  EXPECT_NE(ended.output.find("Ana\n"), std::string::npos) << ended.output;
  EXPECT_NE(ended.exit_code, 0) << "the configuration must stay read only: " << ended.output;
  EXPECT_EQ(test_support::read_file(dir / "home/.gitconfig"), "[user]\n\tname = Ana\n\temail = ana@example.com\n");
}

TEST_F(ConfinedCommand, AFolderThatNoLongerExistsGrantsNothingAndStopsNothing) {
  scope = Scope({Folder{dir / "work", false}, Folder{dir / "gone", false}});
  Ended ended = run("echo ok > ok && cat ok");
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.output, "ok\n");
}

TEST_F(ConfinedCommand, AStepThatFailsInTheChildFailsTheSpawnWithItsError) {
  Confinement confinement{computer::scope::command_rules(scope, dir / "tmp"), dir / "tmp"};
  auto spawned = spawn("true", dir / "work/missing", &confinement);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().code, "ENOENT");
  EXPECT_EQ(spawned.error().message, "No such file or directory (os error 2)");
}

TEST_F(ConfinedCommand, ARuleThatCannotBeBuiltFailsTheStart) {
  // Nothing is started half-confined: a folder whose path cannot be opened
  // for a reason other than its absence stops the start.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  scope = Scope({Folder{dir / "work", false}, Folder{dir / "loop", false}});
  Confinement confinement{computer::scope::command_rules(scope, dir / "tmp"), dir / "tmp"};
  auto spawned = spawn("echo started > " + dir / "work/started", dir / "work", &confinement);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().message, "command confinement failed: Too many levels of symbolic links (os error 40)");
  struct stat status{};
  EXPECT_NE(::stat((dir / "work/started").c_str(), &status), 0);
}

}  // namespace
