// Real shell commands in process groups of their own: spawning, draining,
// watching the whole group, reaping and terminating.
#include "tools/command_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/io_driver.h"
#include "support/memory_sink.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace computer::tools;
using namespace computer::tools::command_process;
using test_support::MemorySink;
using test_support::run_until;

// One started command. A test that fails half-way still ends its processes:
// the command is terminated and awaited when this goes out of scope.
struct Running {
  // Shared with every other command of the test, which is run only inside run_until.
  asio::io_context& io;
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<CommandState> state;
  TaskHandle reaper;
  pid_t pid = -1;

  // Unknown counts as ended too: a failed record leaves the completion unknown rather than
  // finished.
  bool ended() const { return state->completion()->finished() || state->completion()->unknown(); }
  bool wait_end() {
    // Waiting for the reaper as well ensures no task still refers to this state after it is
    // destroyed.
    return run_until(io, [this] { return ended() && reaper.done(); });
  }
  // Runs the scheduler until the output holds `text`.
  bool wait_output(const std::string& text) {
    // Stops early if the command ends without the text, then checks again so that such an end
    // returns false.
    return run_until(io, [&] { return sink->data().find(text) != std::string::npos || ended(); }) &&
           sink->data().find(text) != std::string::npos;
  }
  ~Running() {
    // Terminating an ended command signals nothing, so a clean finish is not disturbed.
    state->terminate();
    wait_end();
  }
};

// A valid UUID, since the record tests need is_command_id to accept it.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::unique_ptr<Running> launch(asio::io_context& io, const std::string& command, const std::string& cwd = "/",
                                RecordEnd record_end = {}, std::size_t quota = SIZE_MAX,
                                std::shared_ptr<MemorySink> sink = nullptr, std::string id = kId,
                                bool owned = false) {
  // Spawning only forks the shell; nothing runs on the scheduler until a test calls run_until.
  auto spawned = spawn(command, cwd);
  // EXPECT rather than ASSERT because the function returns a value; callers assert on the null
  // result.
  EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().message);
  if (!spawned) return nullptr;
  if (!sink) sink = std::make_shared<MemorySink>(quota);
  auto state = std::make_shared<CommandState>(id, cwd, sink, owned);
  pid_t pid = spawned->pid();
  // The group must be attached before start: without it the reaper fails with "native command
  // group is missing".
  state->attach_tree(pid);
  auto reaper = start(io.get_executor(), std::move(*spawned), state, std::move(record_end));
  return std::unique_ptr<Running>(new Running{io, sink, state, std::move(reaper), pid});
}

// Whether `pid`, a child of this process, has exited; it is not reaped.
bool exited_unreaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the exited shell as a zombie, so checking does not take the reaper's status
  // away.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The first line of `text`, as a process id.
pid_t first_pid(const std::string& text) { return static_cast<pid_t>(std::atol(text.c_str())); }

struct ExitCase {
  const char* name;
  const char* command;
  std::optional<int> exit_code;
  const char* output;  // the whole output
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, FinishesWithTheShellsStatusAndOutput) {
  const ExitCase& c = GetParam();
  // As an agent may: the commands' processes must not inherit it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // Restores the old SIGPIPE handling even when an ASSERT leaves the test early.
  struct Restore {
    struct sigaction& previous;
    ~Restore() { ::sigaction(SIGPIPE, &previous, nullptr); }
  } restore{previous};
  asio::io_context io;
  // The test process ignores SIGPIPE while this command is spawned.
  auto command = launch(io, c.command);
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_end());
  auto completion = command->state->completion();
  EXPECT_TRUE(completion->finished());
  EXPECT_FALSE(completion->unknown());
  // nullopt means the shell died by a signal rather than exiting.
  EXPECT_EQ(completion->exit_code(), c.exit_code);
  EXPECT_EQ(command->sink->data(), c.output);
  EXPECT_TRUE(command->sink->closed());
  EXPECT_TRUE(command->state->tree_finished());
  EXPECT_EQ(command->state->error(), std::nullopt);
  // The shell has been reaped.
  EXPECT_EQ(::waitpid(command->pid, nullptr, WNOHANG), -1);
}

// "exit 300" becomes 300 & 0xff = 44, the byte the system keeps. An empty standard input makes
// read fail with status 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExitStatus,
    ::testing::Values(ExitCase{"Success", "printf out", 0, "out"},
                      ExitCase{"StandardError", "printf err >&2", 0, "err"},
                      ExitCase{"ExitCode", "exit 7", 7, ""},
                      ExitCase{"ExitCodeByte", "exit 300", 300 & 0xff, ""},
                      ExitCase{"KilledBySignal", "printf x; kill -9 $$", std::nullopt, "x"},
                      ExitCase{"TerminatedBySignal", "kill -TERM $$", std::nullopt, ""},
                      ExitCase{"StandardInputIsEmpty", "read line; echo \"rc=$? [$line]\"", 0, "rc=1 []\n"},
                      ExitCase{"LeadsItsOwnGroup", "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && printf leader",
                               0, "leader"},
                      // The agent may ignore SIGPIPE; the command's processes must not.
                      ExitCase{"DefaultSignals", "yes | head -c 2 >/dev/null; echo done", 0, "done\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandProcess, RunsInItsWorkingDirectoryWithTheAgentsEnvironment) {
  test_support::TempDir dir;
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), resolved), nullptr);
  ::setenv("COMMAND_PROCESS_TEST_VALUE", "inherited", 1);
  asio::io_context io;
  // pwd -P prints the physical path, hence the realpath above; the variable is set in this process
  // before spawn, so the shell inherits it.
  auto command = launch(io, "pwd -P; echo $COMMAND_PROCESS_TEST_VALUE", dir.path());
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_end());
  EXPECT_EQ(command->sink->data(), std::string(resolved) + "\ninherited\n");
}

TEST(CommandProcess, DrainsBothPipesInChunksOfAtMost64KiB) {
  asio::io_context io;
  // 1000000 bytes on standard output and 700000 on standard error reach one sink, 1700000 in all,
  // while both pipes fill at once.
  auto command = launch(io, "head -c 1000000 /dev/zero & head -c 700000 /dev/zero >&2; wait");
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_end());
  EXPECT_EQ(command->state->completion()->exit_code(), 0);
  EXPECT_EQ(command->sink->data().size(), 1700000u);
  // No single append may exceed kChunkBytes, the most one read of a pipe brings.
  EXPECT_LE(command->sink->largest_chunk(), kChunkBytes);
}

TEST(CommandProcess, ManyCommandsAreWatchedTogether) {
  asio::io_context io;
  std::vector<std::unique_ptr<Running>> commands;
  // Sleeps of 0, 0.1 and 0.2 seconds make the commands end out of order, and exit codes 0 to 23
  // each fit a byte.
  for (int i = 0; i < 24; ++i) {
    commands.push_back(launch(io, "sleep 0." + std::to_string(i % 3) + "; printf " + std::to_string(i) + "; exit " +
                                      std::to_string(i)));
    ASSERT_TRUE(commands.back());
  }
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(commands[i]->wait_end());
    EXPECT_EQ(commands[i]->state->completion()->exit_code(), i);
    EXPECT_EQ(commands[i]->sink->data(), std::to_string(i));
  }
}

TEST(CommandProcess, BackgroundMemberKeepsTheCommandRunningUntilItEnds) {
  test_support::TempDir dir;
  asio::io_context io;
  // The background member ends on its own once the test lets it.
  auto command = launch(io, "(while [ ! -e go ]; do sleep 0.05; done; touch done) & echo started", dir.path());
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_output("started\n"));
  // The shell itself exits at once after "started".
  ASSERT_TRUE(run_until(io, [&] { return exited_unreaped(command->pid); }));
  // The shell has exited, its group has not: the command runs on.
  auto still = group_finished(command->pid);
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(*still);
  // For 200 ms the command must stay unended while its group lives on.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  run_until(io, [&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_FALSE(command->ended());
  EXPECT_TRUE(exited_unreaped(command->pid)) << "the shell must not be reaped before its group ends";

  test_support::write_file(dir / "go", "");
  ASSERT_TRUE(command->wait_end());
  EXPECT_TRUE(command->state->completion()->finished());
  EXPECT_EQ(command->state->completion()->exit_code(), 0);
  struct stat info;
  // The marker the member writes on its way out exists, so completion waited for the whole group.
  EXPECT_EQ(::stat((dir / "done").c_str(), &info), 0) << "finished before the background member ended";
}

TEST(CommandProcess, TerminateKillsTheWholeGroup) {
  asio::io_context io;
  // $! prints the background sleep's pid, so the test can find that member.
  auto command = launch(io, "sleep 600 & echo $!; sleep 600");
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_output("\n"));
  pid_t background = first_pid(command->sink->data());
  ASSERT_GT(background, 0);
  // The shell leads a group whose id is its own pid, and the background member belongs to it.
  EXPECT_EQ(::getpgid(background), command->pid);
  EXPECT_EQ(::getpgid(command->pid), command->pid);
  EXPECT_FALSE(command->ended());

  command->state->terminate();
  ASSERT_TRUE(command->wait_end());
  auto completion = command->state->completion();
  EXPECT_TRUE(completion->finished());
  // The shell died by SIGKILL, so there is no exit code.
  EXPECT_EQ(completion->exit_code(), std::nullopt);
  // Finished means no live member is left: the background sleep died too.
  EXPECT_TRUE(command->state->tree_finished());
}

TEST(CommandProcess, ShellExitingAfterItsBackgroundMemberIsKilledReportsItsStatus) {
  asio::io_context io;
  // The shell is gone; only the background member is killed.
  auto command = launch(io, "sleep 600 & echo $!");
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_output("\n"));
  // The shell has exited with status 0 before terminate is called.
  ASSERT_TRUE(run_until(io, [&] { return exited_unreaped(command->pid); }));
  command->state->terminate();
  ASSERT_TRUE(command->wait_end());
  // Killing the background member does not change the status: the shell's own 0 stands.
  EXPECT_EQ(command->state->completion()->exit_code(), 0);
}

TEST(CommandProcess, AMemberSeenAliveIsCheckedFirstAndReplacedWhenItDies) {
  asio::io_context io;
  auto command = launch(io, "sleep 600 & echo $!; sleep 600 & echo $!");
  ASSERT_TRUE(command);
  ASSERT_TRUE(run_until(io, [&] {
    auto text = command->sink->data();
    return std::count(text.begin(), text.end(), '\n') == 2 || command->ended();
  }));
  ASSERT_TRUE(run_until(io, [&] { return exited_unreaped(command->pid); }));
  std::string text = command->sink->data();
  pid_t first = first_pid(text);
  pid_t second = first_pid(text.substr(text.find('\n') + 1));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  // One group is checked: status 0 means alive, with witness set to a live member; status 1 means
  // no member is left.
  int group = command->pid;
  int status = -1;
  int witness = 0;
  ASSERT_EQ(computer::platform::process_groups_finished(&group, 1, &status, &witness), 0);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(witness == first || witness == second) << witness;
  pid_t other = witness == first ? second : first;

  // The member seen alive dies: the other one is found and keeps the group alive.
  ASSERT_EQ(::kill(witness, SIGKILL), 0);
  int stale = witness;
  ASSERT_TRUE(run_until(io, [&] {
    witness = stale;
    EXPECT_EQ(computer::platform::process_groups_finished(&group, 1, &status, &witness), 0);
    return witness == other;
  }));
  EXPECT_EQ(status, 0);

  ASSERT_EQ(::kill(other, SIGKILL), 0);
  // Killed members may take a moment to go, so the check repeats until the group counts as
  // finished.
  ASSERT_TRUE(run_until(io, [&] {
    EXPECT_EQ(computer::platform::process_groups_finished(&group, 1, &status, &witness), 0);
    return status == 1;
  }));
  // With no member left, the witness is 0, and the leader is still not reaped by the check.
  EXPECT_EQ(witness, 0);
  EXPECT_TRUE(exited_unreaped(command->pid));
  ASSERT_TRUE(command->wait_end());
  EXPECT_EQ(command->state->completion()->exit_code(), 0);
}

struct EscapeCase {
  const char* name;
  const char* command;
  bool terminate;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

// A member that starts its own session leaves the group: the command ends
// without it, terminating does not reach it, and the pipe it keeps open does
// not hold the command back.
TEST_P(Escape, MemberInItsOwnSessionIsNeitherWaitedForNorKilled) {
  // The setsid program is needed to start a member in a session of its own.
  if (::access("/usr/bin/setsid", X_OK) != 0 && ::access("/bin/setsid", X_OK) != 0) {
    GTEST_SKIP() << "no setsid program";
  }
  asio::io_context io;
  auto command = launch(io, GetParam().command);
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_output("\n"));
  pid_t escaped = first_pid(command->sink->data());
  ASSERT_GT(escaped, 0);
  // setsid starts the member in the background, so the test waits until it leads its own session.
  ASSERT_TRUE(run_until(io, [&] { return ::getsid(escaped) == escaped; }));
  if (GetParam().terminate) command->state->terminate();
  bool ended = command->wait_end();
  // Liveness is read before the member is killed, so the check is not affected by that cleanup.
  bool alive = ::kill(escaped, 0) == 0;
  ::kill(escaped, SIGKILL);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(command->state->completion()->finished());
  EXPECT_TRUE(alive);
}

INSTANTIATE_TEST_SUITE_P(Commands, Escape,
                         ::testing::Values(EscapeCase{"ShellExits", "setsid sleep 600 & echo $!", false},
                                           EscapeCase{"Terminated", "setsid sleep 600 & echo $!; sleep 600", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandProcess, OutputBeyondTheQuotaKillsTheGroup) {
  asio::io_context io;
  constexpr std::size_t kQuota = 200000;
  // Endless 10000-byte bursts, bounded only by the 200000-byte quota.
  auto command = launch(io, "while :; do head -c 10000 /dev/zero; done", "/", {}, kQuota);
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_end());
  EXPECT_EQ(command->state->error(), std::string(kQuotaExceeded));
  EXPECT_TRUE(command->state->completion()->finished());
  EXPECT_EQ(command->state->completion()->exit_code(), std::nullopt);
  EXPECT_LE(command->sink->data().size(), kQuota);
  // Whole chunks only: nothing of the chunk that would cross is written.
  EXPECT_GT(command->sink->data().size(), kQuota - kChunkBytes);
}

// An output that fails to take a chunk stops the command like a full quota.
class ThrowingSink : public MemorySink {
 public:
  // Throws instead of returning an error; the reaper reports it as "filesystem task failed: "
  // followed by the message.
  ToolResult<bool> append(std::string_view) override { throw std::runtime_error("disk gone"); }
};

TEST(CommandProcess, FailingOutputKillsTheGroupWithTheFailureAsItsError) {
  asio::io_context io;
  auto command = launch(io, "echo first; sleep 600", "/", {}, SIZE_MAX, std::make_shared<ThrowingSink>());
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_end());
  // The group was killed, so "sleep 600" did not hold the command up.
  EXPECT_EQ(command->state->error(), "filesystem task failed: disk gone");
  EXPECT_TRUE(command->state->completion()->finished());
  EXPECT_EQ(command->state->completion()->exit_code(), std::nullopt);
}

TEST(CommandProcess, TerminateAfterTheEndSignalsNothing) {
  // A live process of our own stands in for a group id that the system
  // handed out again after the command's group ended.
  auto stand_in = spawn("exec sleep 600", "/");
  ASSERT_TRUE(stand_in.has_value());
  pid_t pid = stand_in->pid();
  auto sink = std::make_shared<MemorySink>();

  CommandState tree_done("0f8fad5b-d9cb-469f-a165-70867728950e", "/", sink, false);
  tree_done.attach_tree(pid);
  tree_done.mark_tree_finished();
  // The tree is finished, so nothing is sent to the group.
  tree_done.terminate();

  CommandState completed("0f8fad5b-d9cb-469f-a165-70867728950e", "/", sink, false);
  completed.attach_tree(pid);
  completed.completion()->complete(0);
  // The completion is set, so nothing is sent.
  completed.terminate();

  CommandState no_tree("0f8fad5b-d9cb-469f-a165-70867728950e", "/", sink, false);
  // No tree was attached, so there is no group to signal.
  no_tree.terminate();

  // Had any of them sent SIGKILL, it would be what ended the process.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto status = stand_in->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(CommandProcess, GroupFinishedNeverReapsTheLeader) {
  auto child = spawn("sleep 600", "/");
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  // false while the leader runs.
  auto running = group_finished(pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(*running);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // Polls without a scheduler until the kill takes effect, bounded by kHangGuard so a hang cannot
  // stall the suite.
  auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  bool finished = false;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    auto checked = group_finished(pid);
    ASSERT_TRUE(checked.has_value());
    finished = *checked;
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(exited_unreaped(pid));
  // The leader stays a zombie, so asking again finds the same answer.
  EXPECT_TRUE(group_finished(pid).value_or(false)) << "asking again still finds the leader";
  // The test reaps the leader itself and sees that a signal ended it.
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
}

struct SpawnFailure {
  const char* name;
  const char* cwd;  // relative to a temporary directory
  const char* code;
  const char* message;
};

class SpawnFailures : public ::testing::TestWithParam<SpawnFailure> {};

TEST_P(SpawnFailures, GiveTheSystemError) {
  test_support::TempDir dir;
  test_support::write_file(dir / "file", "");
  // Spawn reports a bad working directory as the system's error code, with a message of the form
  // "<text> (os error N)".
  auto spawned = spawn("echo never", dir / GetParam().cwd);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().code, GetParam().code);
  EXPECT_EQ(spawned.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cwd, SpawnFailures,
    ::testing::Values(SpawnFailure{"Missing", "missing", "ENOENT", "No such file or directory (os error 2)"},
                      SpawnFailure{"NotADirectory", "file", "ENOTDIR", "Not a directory (os error 20)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandProcess, RecordFailureLeavesTheCompletionUnknown) {
  asio::io_context io;
  std::optional<std::optional<int>> seen_exit;
  bool closed_first = false;
  std::shared_ptr<MemorySink> sink_seen;
  // record_end is called once the command has ended; failing it must turn the completion unknown,
  // not finished.
  RecordEnd record_end = [&](const CommandState& state, std::optional<int> exit_code) -> ToolResult<void> {
    seen_exit = exit_code;
    // sink_seen is set after launch returns, which is still before this runs, because launch only
    // schedules the reaper.
    closed_first = std::static_pointer_cast<MemorySink>(sink_seen)->closed();
    (void)state;
    return std::unexpected(ToolError::failed("No space left on device (os error 28)"));
  };
  auto command = launch(io, "printf x; exit 3", "/", record_end);
  ASSERT_TRUE(command);
  sink_seen = command->sink;

  auto completion = command->state->completion();
  bool woken = false;
  // Waiters must wake on an unknown end too, not only on a finished one.
  auto waiter = [completion, &woken]() -> asio::awaitable<void> {
    co_await completion->wait();
    woken = true;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  ASSERT_TRUE(command->wait_end());
  ASSERT_TRUE(run_until(io, [&] { return woken; }));
  EXPECT_FALSE(completion->finished());
  EXPECT_TRUE(completion->unknown());
  EXPECT_EQ(completion->exit_code(), std::nullopt);
  // The record's error is passed on with the prefix "command record failed: ".
  EXPECT_EQ(completion->failure(), "command record failed: No space left on device (os error 28)");
  EXPECT_EQ(seen_exit, std::optional<std::optional<int>>(3));
  // The output was closed before the record was written, and the record saw the shell's exit code
  // 3.
  EXPECT_TRUE(closed_first);
}

TEST(CommandProcess, CommandWithoutAGroupFailsAndLeavesNoProcess) {
  asio::io_context io;
  auto spawned = spawn("sleep 600 & sleep 600", "/");
  ASSERT_TRUE(spawned.has_value());
  pid_t pid = spawned->pid();
  auto sink = std::make_shared<MemorySink>();
  auto state = std::make_shared<CommandState>("0f8fad5b-d9cb-469f-a165-70867728950e", "/", sink, false);
  // No attach_tree call here, so the reaper has no group to watch.
  auto reaper = start(io.get_executor(), std::move(*spawned), state, {});
  ASSERT_TRUE(run_until(io, [&] { return reaper.done(); }));
  EXPECT_TRUE(state->completion()->unknown());
  EXPECT_EQ(state->completion()->failure(), "native command group is missing");
  EXPECT_EQ(state->error(), "native command group is missing");
  // The shell was killed and reaped with its group.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(CommandProcess, DroppedChildTakesItsGroupWithIt) {
  pid_t pid;
  {
    auto child = spawn("sleep 600", "/");
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Destroying the child object killed and reaped it, so there is nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

struct RecordCase {
  const char* name;
  const char* command;
  // The tail follows "previewBytes":65536, in the record.
  bool terminate;  // with the stop reason "user_requested"
  bool owned;
  const char* tail;  // of the record, after "previewBytes":65536,
};

class Record : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Record, IsWrittenDurablyBeforeTheCompletion) {
  const RecordCase& c = GetParam();
  test_support::TempDir dir;
  std::string output = dir / "command-out.log";
  test_support::write_file(output, "");
  auto sink = std::make_shared<MemorySink>(SIZE_MAX, output);
  std::vector<std::string> steps;
  EndHooks hooks;
  // report_terminal is used only for an owned command; commit always runs, after it.
  hooks.report_terminal = [&](const CommandState&, std::optional<int>, const std::string& file) -> ToolResult<void> {
    steps.push_back("report " + file);
    return {};
  };
  hooks.commit = [&](const CommandState&) -> ToolResult<void> {
    steps.push_back("commit");
    return {};
  };
  std::string directory = dir.path();
  // The order of steps shows the record is written before either hook runs.
  RecordEnd record_end = [&](const CommandState& state, std::optional<int> exit_code) {
    steps.push_back("record");
    return persist_record(directory, 65536, state, exit_code, hooks);
  };
  asio::io_context io;
  auto command = launch(io, c.command, "/", record_end, SIZE_MAX, sink, kId, c.owned);
  ASSERT_TRUE(command);
  if (c.terminate) {
    ASSERT_TRUE(command->wait_output("\n"));
    // The stop reason is set before terminate, so it appears as the record's error.
    command->state->set_error("user_requested");
    command->state->terminate();
  }
  ASSERT_TRUE(command->wait_end());
  EXPECT_TRUE(command->state->completion()->finished());
  // Keys follow a fixed order, and bytes is the size of everything the sink received.
  std::string expected = std::string("{\"commandId\":\"") + kId + "\",\"cwd\":\"/\",\"outputFile\":\"" + output +
                         "\",\"bytes\":" + std::to_string(command->sink->data().size()) +
                         ",\"previewBytes\":65536," + c.tail;
  EXPECT_EQ(test_support::read_file(dir / (std::string("command-") + kId + ".json")), expected);
  std::vector<std::string> expected_steps = {"record"};
  if (c.owned) expected_steps.push_back("report " + output);
  expected_steps.push_back("commit");
  EXPECT_EQ(steps, expected_steps);
  EXPECT_EQ(command->state->output_file(), output);
  // Only the record and the output are left: no temporary file.
  int entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // Two entries: the output log and "command-<id>.json".
  EXPECT_EQ(entries, 2);
}

// A stopped command has a null exit code because its shell died by a signal.
INSTANTIATE_TEST_SUITE_P(
    Commands, Record,
    ::testing::Values(RecordCase{"Exited", "echo hi; exit 3", false, false, "\"exitCode\":3}"},
                      RecordCase{"Owned", "exit 0", false, true, "\"exitCode\":0}"},
                      RecordCase{"Stopped", "echo hi; sleep 600", true, true,
                                 "\"exitCode\":null,\"error\":\"user_requested\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RecordFault {
  const char* name;
  const char* id;
  const char* directory;  // relative to a temporary directory
  const char* failure;
};

class RecordFaults : public ::testing::TestWithParam<RecordFault> {};

TEST_P(RecordFaults, LeaveTheCompletionUnknownAndNoRecord) {
  const RecordFault& c = GetParam();
  test_support::TempDir dir;
  std::string output = dir / "command-out.log";
  test_support::write_file(output, "");
  auto sink = std::make_shared<MemorySink>(SIZE_MAX, output);
  std::string directory = dir / c.directory;
  RecordEnd record_end = [&](const CommandState& state, std::optional<int> exit_code) {
    return persist_record(directory, 65536, state, exit_code, {});
  };
  asio::io_context io;
  // A trivial command that ends at once, so only writing the record can go wrong.
  auto command = launch(io, "true", "/", record_end, SIZE_MAX, sink, c.id);
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->wait_end());
  EXPECT_FALSE(command->state->completion()->finished());
  EXPECT_EQ(command->state->completion()->failure(), c.failure);
  int entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // Only the output log remains: a failed record leaves no file behind.
  EXPECT_EQ(entries, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RecordFaults,
    ::testing::Values(RecordFault{"NotAUuid", "abc", ".", "command record failed: unknown command: abc"},
                      RecordFault{"NoDirectory", kId, "missing",
                                  "command record failed: No such file or directory (os error 2)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandProcess, CommandIdsAreUuidsOfEitherCase) {
  // 36 characters, hyphens at fixed places, hex digits in either case; a short id, a wrong
  // separator or a non-hex letter fails.
  EXPECT_TRUE(is_command_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_command_id("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(is_command_id("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(is_command_id("0f8fad5b_d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_command_id("0f8fad5g-d9cb-469f-a165-70867728950e"));
}

}  // namespace
