// The command runner with real shell commands: limits, collecting, stops,
// close, spawn failures, the output quota, and what a restart finds on disk.
#include "tools/command_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/landlock.h"
#include "support/io_driver.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using computer::protocol::CommandState;
using computer::protocol::CommandStateReport;
using computer::tools::CommandRunner;
using computer::tools::CommandUpdate;
using computer::tools::ToolResult;
using nlohmann::json;

// Builds the owner a command is started with and checked against; thread fills both agentId and
// threadId, so owner("thread-2") differs from the default in those two fields and matches it in
// the rest.
json owner(const std::string& thread = "thread-1") {
  return json{{"agentId", thread}, {"appId", "app"}, {"subjectId", "subject"}, {"threadId", thread}};
}

// Each test gets a fresh temporary tree, a runner opened in SetUp and closed in TearDown; commands
// run in work_ unless a test passes another directory.
class CommandRunnerTest : public testing::Test {
 protected:
  void SetUp() override { open(); }

  // A runner over the command directory, as a new process makes it.
  void open() {
    // A new io_context for each open, because crash() destroys the old one; a reopened runner then
    // starts only from what the last one left in directory_.
    io_ = std::make_unique<asio::io_context>();
    // Every open passes the same directory_ and scope_, which is how a restart sees the files an
    // earlier runner wrote.
    auto runner = CommandRunner::initialize(directory_, scope_);
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    runner_ = *runner;
  }

  // The process dies: its runner and every task of it are gone without
  // running further, so no command's end is recorded.
  void crash() {
    // Releasing the fixture's runner before the io_context, whose destruction discards handlers
    // still queued without running them, so nothing records a command's end.
    runner_.reset();
    io_.reset();
  }

  // Spawns f on io_ and drives io_ until the recorded outcome is done; an exception thrown by f is
  // rethrown here, otherwise the returned value is moved out.
  template <typename F>
  auto await(F f) {
    auto outcome = test_support::spawn_recorded(*io_, std::move(f));
    EXPECT_TRUE(test_support::run_until(*io_, [&] { return outcome->done; }));
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
  }

  // The lambda holds its own copy of the shared pointer, so the runner stays alive while
  // wait_closed is awaited.
  void close_and_wait() {
    runner_->close();
    EXPECT_TRUE(await([runner = runner_] { return runner->wait_closed(); }));
  }

  void TearDown() override {
    // runner_ is null only between crash() and open(); every test that crashes reopens before it
    // ends.
    if (runner_) close_and_wait();
  }

  // An empty cwd means work_; an owner brings the invocation id "invocation-1" with it, while
  // std::nullopt starts a command that has neither.
  ToolResult<CommandRunner::Started> start(const std::string& command, std::optional<json> by = owner(),
                                           std::string cwd = "") {
    if (cwd.empty()) cwd = work_;
    return await([runner = runner_, command, by, cwd] {
      return runner->start_internal(command, cwd, by, by ? std::optional<std::string>("invocation-1") : std::nullopt);
    });
  }

  // Returns an empty id after recording a failure instead of aborting, so a failed start inside a
  // loop still lets the loop run on.
  std::string started(const std::string& command, std::optional<json> by = owner()) {
    auto result = start(command, by);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result ? result->id : "";
  }

  // seconds 0 answers at once without waiting and cursor 0 reads the output from its first byte;
  // directory and output_file, when given, must match the command's own receiver.
  ToolResult<CommandUpdate> collect(const std::string& id, std::optional<std::uint64_t> seconds = 0,
                                    std::uint64_t cursor = 0, std::optional<std::string> directory = std::nullopt,
                                    std::optional<std::string> output_file = std::nullopt) {
    return await([runner = runner_, id, seconds, cursor, directory, output_file] {
      return runner->collect(id, seconds, cursor, directory, output_file);
    });
  }

  // Collects until the command has ended.
  CommandUpdate finished(const std::string& id) {
    // Each round waits up to one second, giving a command about 60 seconds; a failed collect also
    // ends the loop and yields an empty CommandUpdate.
    for (int i = 0; i < 60; ++i) {
      auto update = collect(id, 1);
      EXPECT_TRUE(update.has_value()) << update.error().message;
      if (!update || !update->is_running) return update.value_or(CommandUpdate{});
    }
    ADD_FAILURE() << "command " << id << " did not end";
    return {};
  }

  // Keeps the pending reports of one command in the order the runner returned them.
  std::vector<CommandStateReport> reports_of(const std::string& id) {
    auto reports = runner_->pending_reports();
    EXPECT_TRUE(reports.has_value());
    std::vector<CommandStateReport> found;
    for (auto& report : reports.value_or(std::vector<CommandStateReport>{})) {
      if (report.command_id == id) found.push_back(report);
    }
    return found;
  }

  // Lists only the top level of directory_, enough to see whether a refused start left owner- or
  // command- files.
  std::vector<std::string> files_starting(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) {
      std::string name = entry.path().filename();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  // temp_ is declared first so that the initializers of directory_ and work_, which run in
  // declaration order, can use its path.
  test_support::TempDir temp_;
  std::string directory_ = temp_ / "commands";
  std::string work_ = temp_.path();
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<CommandRunner> runner_;
  // Left default here, meaning no scope; ScopedCommandRunnerTest fills it in before its own
  // open().
  computer::tools::CommandScope scope_;
};

TEST_F(CommandRunnerTest, QuickCommandsAnswerTheirOutputAndExitStatus) {
  struct Case {
    std::string command;
    std::string output;
    std::optional<int> exit_code;
  };
  // The second case shows standard error landing in the same output, and the third a signal death,
  // which leaves no exit code.
  for (const Case& c : {Case{"echo hi", "hi\n", 0}, Case{"echo oops >&2; exit 3", "oops\n", 3},
                        Case{"kill -9 $$", "", std::nullopt}}) {
    SCOPED_TRACE(c.command);
    std::string id = started(c.command);
    CommandUpdate update = finished(id);
    EXPECT_EQ(update.output, c.output);
    EXPECT_EQ(update.exit_code, c.exit_code);
    EXPECT_FALSE(update.completion_unknown);
    EXPECT_EQ(update.termination_reason, std::nullopt);
    // The cursor after a full read is the output length: 3 for "hi\n", 5 for "oops\n", 0 for the
    // killed shell.
    EXPECT_EQ(update.next_cursor, c.output.size());
    // The server hears of the start and of the end.
    std::vector<CommandStateReport> reports = reports_of(id);
    // Only the start and the end are pending; the end carries revision 3 even without a stop, the
    // revision a stop request takes as 2 in the stop test.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].revision, 1u);
    EXPECT_EQ(reports[0].state, CommandState::Running);
    EXPECT_EQ(reports[1].revision, 3u);
    EXPECT_EQ(reports[1].state, CommandState::Terminal);
    EXPECT_EQ(reports[1].exit_code, c.exit_code);
    // The committed marker is written at the end; the rebuild test shows collect needs it after a
    // restart.
    EXPECT_TRUE(fs::exists(directory_ + "/committed-command-" + id + ".json"));
  }
}

TEST_F(CommandRunnerTest, TheThirtyThirdCommandIsRefusedUntilOneHasFinished) {
  // The first command ends when the test says so.
  const std::string go = temp_ / "go";
  // Polls for the go file every 20 ms, so this command ends exactly when the test creates it; with
  // the 31 sleeps it makes 32 running.
  std::string quick = started("while [ ! -e '" + go + "' ]; do sleep 0.02; done", std::nullopt);
  for (int i = 0; i < 31; ++i) started("sleep 60", std::nullopt);
  auto refused = start("true", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "too many running commands");

  test_support::write_file(go, "");
  finished(quick);
  // The slot freed by the quick command admits the next start.
  auto admitted = start("true", std::nullopt);
  EXPECT_TRUE(admitted.has_value()) << admitted.error().message;
  // The reclaimed command is still there, from its record.
  auto again = collect(quick);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->exit_code, 0);
}

TEST_F(CommandRunnerTest, CloseStopsEveryCommandWithTheReasonShutdown) {
  std::vector<std::string> ids;
  // Four owned commands and one without an owner, so the shutdown reason is checked on both kinds.
  for (int i = 0; i < 4; ++i) ids.push_back(started("sleep 60"));
  ids.push_back(started("sleep 60", std::nullopt));
  close_and_wait();
  for (const std::string& id : ids) {
    auto update = collect(id);
    ASSERT_TRUE(update.has_value()) << update.error().message;
    EXPECT_FALSE(update->is_running);
    EXPECT_EQ(update->termination_reason, "shutdown");
  }
  std::vector<CommandStateReport> reports = reports_of(ids[0]);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, CommandState::Terminal);
  EXPECT_EQ(reports.back().reason, computer::protocol::CommandTerminationReason::Shutdown);

  // After close, starts are refused outright rather than queued.
  auto refused = start("true");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "command runner is closed");
}

TEST_F(CommandRunnerTest, CollectChecksItsArgumentsBeforeWaiting) {
  std::string running = started("sleep 60");
  std::string other = started("sleep 60");
  // Default collects return at once; each update names its command's log file, and other_file
  // serves below as a receiver that belongs to a different command.
  auto other_file = collect(other)->output_file;
  auto file = collect(running)->output_file;

  struct Case {
    std::string name;
    std::optional<std::uint64_t> seconds;
    std::optional<std::string> directory;
    std::optional<std::string> output_file;
    std::string error;  // empty: answered, still running
  };
  // 121 is one past the 120-second limit; the second case gives the right directory but another
  // command's file, so either field alone fails the binding, while "//./" resolves back to work_
  // and is accepted.
  const std::vector<Case> cases = {
      {"too long a wait", 121, std::nullopt, std::nullopt, "seconds must be an integer between 0 and 120"},
      {"another command's output", 0, work_, other_file, "command receiver binding mismatch"},
      {"another directory", 0, "/", file, "command receiver binding mismatch"},
      {"its own receiver, spelled differently", 0, work_ + "//./", file, ""},
      {"no wait", 0, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every accepted case passes seconds 0, so none waits on the 60-second sleep.
    auto update = collect(running, c.seconds, 0, c.directory, c.output_file);
    if (c.error.empty()) {
      ASSERT_TRUE(update.has_value()) << update.error().message;
      EXPECT_TRUE(update->is_running);
      EXPECT_EQ(update->exit_code, std::nullopt);
    } else {
      ASSERT_FALSE(update.has_value());
      EXPECT_EQ(update.error().message, c.error);
    }
  }
  // sleep writes nothing, so the output length is 0 and any cursor above it, like 5, is refused.
  auto bad_cursor = collect(running, 0, 5);
  ASSERT_FALSE(bad_cursor.has_value());
  EXPECT_EQ(bad_cursor.error().message, "invalid cursor");
}

TEST_F(CommandRunnerTest, AStopRecordsItsReasonAndReportsItBeforeTheEnd) {
  // The shell waits on its background sleep, so only the stop ends this command.
  std::string id = started("sleep 60 & echo started; wait");
  // A caller from another thread is refused, and the command keeps running for the owned stop
  // below.
  auto stranger = await([runner = runner_, id] { return runner->stop_owned(id, owner("thread-2"), "user_requested"); });
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().message, "command owner mismatch");

  // stop_owned answers with the ended state: the reason given, and no exit code, since the command
  // was stopped.
  auto stopped = await([runner = runner_, id] { return runner->stop_owned(id, owner(), "user_requested"); });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_FALSE(stopped->is_running);
  EXPECT_EQ(stopped->termination_reason, "user_requested");
  EXPECT_EQ(stopped->exit_code, std::nullopt);

  std::vector<CommandStateReport> reports = reports_of(id);
  // Three reports: Running at revision 1, StopRequested at revision 2 before the end, then
  // Terminal with the user's reason.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].state, CommandState::StopRequested);
  EXPECT_EQ(reports[1].revision, 2u);
  EXPECT_EQ(reports[2].state, CommandState::Terminal);
  EXPECT_EQ(reports[2].reason, computer::protocol::CommandTerminationReason::UserRequested);
}

TEST_F(CommandRunnerTest, ASpawnThatFailsLeavesNothingBehind) {
  // A missing working directory fails with the system's message, and no owner- or command- file
  // survives the failure.
  auto refused = start("true", owner(), work_ + "/missing");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("No such file or directory"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(files_starting("owner-").empty());
  EXPECT_TRUE(files_starting("command-").empty());

  // The length 20 keeps the NUL at index 9 and the ten bytes after it ("echo safe" is 9, "; rm -rf
  // x" is 10); without it the string would end at "echo safe" and be accepted.
  auto cut = start(std::string("echo safe\0; rm -rf x", 20));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "command must not contain NUL bytes");
  EXPECT_TRUE(files_starting("owner-").empty());
  EXPECT_TRUE(files_starting("command-").empty());

  // A relative working directory is refused as well, and leaves no command- file behind.
  auto relative = start("true", owner(), "relative/dir");
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(files_starting("command-").empty());
}

TEST_F(CommandRunnerTest, OutputOverTheQuotaKillsTheGroupAndKeepsWhatFit) {
  // Writes 70,000,000 bytes and then sleeps, so the command can only end through the quota.
  std::string id = started("head -c 70000000 /dev/zero; sleep 60");
  CommandUpdate update = finished(id);
  EXPECT_EQ(update.termination_reason, "command output quota exceeded");
  EXPECT_EQ(update.exit_code, std::nullopt);
  EXPECT_TRUE(update.truncated);
  // The log keeps no more than the quota and ends at most 64 KiB below it; the cursor points at
  // its end.
  auto size = fs::file_size(update.output_file);
  EXPECT_LE(size, static_cast<std::uintmax_t>(CommandRunner::kMaxOutputBytes));
  EXPECT_GT(size, static_cast<std::uintmax_t>(CommandRunner::kMaxOutputBytes - 65536));
  EXPECT_EQ(update.next_cursor, size);
}

TEST_F(CommandRunnerTest, ARestartFindsEndedCommandsOnDiskAndFailsTheOnesLeftRunning) {
  // One command ends before the crash and one is still running at it, so the restart meets both
  // kinds.
  std::string ended = started("printf 'done\\n'");
  finished(ended);
  std::string running = started("sleep 60");
  crash();
  open();

  // The left command is still reported running, now with completion unknown and the reason fault;
  // its last report is Unknown at revision 4.
  auto left = collect(running);
  ASSERT_TRUE(left.has_value()) << left.error().message;
  EXPECT_TRUE(left->is_running);
  EXPECT_TRUE(left->completion_unknown);
  EXPECT_EQ(left->termination_reason, "fault");
  std::vector<CommandStateReport> reports = reports_of(running);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, CommandState::Unknown);
  EXPECT_EQ(reports.back().revision, 4u);

  // The ended command is rebuilt from disk with its full output and exit status.
  auto kept = collect(ended);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_FALSE(kept->is_running);
  EXPECT_EQ(kept->output, "done\n");
  EXPECT_EQ(kept->exit_code, 0);

  // A command the previous process left takes no place among the 32: a
  // few crashes must not refuse every command from then on.
  for (int i = 0; i < 32; ++i) started("sleep 60", std::nullopt);
  // Had the left command been counted, the 32nd start in the loop would already have failed.
  auto refused = start("true", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "too many running commands");
}

TEST_F(CommandRunnerTest, AnEndedCommandIsOnlyRebuiltFromConsistentEvidence) {
  // The log path is kept so the test can tamper with it after the restart.
  std::string id = started("echo hi", std::nullopt);
  std::string output_file = finished(id).output_file;
  crash();
  open();
  const std::string marker = directory_ + "/committed-command-" + id + ".json";
  const std::string record = directory_ + "/command-" + id + ".json";

  // An id that is not a UUID is unknown; a well-formed UUID with no files is answered as missing
  // evidence.
  EXPECT_EQ(collect("not-a-uuid").error().message, "unknown command: not-a-uuid");
  EXPECT_EQ(collect("00000000-0000-4000-8000-000000000000").error().message,
            "command completion evidence is unavailable");

  {
    // Appending makes the log 7 bytes against the 3 of "hi\n" and it is refused; truncating it
    // back to 3 bytes is accepted again.
    std::ofstream(output_file, std::ios::app) << "more";
    EXPECT_EQ(collect(id).error().message, "completed command output changed");
    fs::resize_file(output_file, 3);
    EXPECT_TRUE(collect(id).has_value());
  }
  {
    // The original text is saved to restore the record after each tampering: a mistyped commandId,
    // then an outputFile outside directory_.
    std::string text = test_support::read_file(record);
    test_support::write_file(record, "{\"commandId\": 1}");
    EXPECT_EQ(collect(id).error().message, "invalid completed command record");
    json moved = json::parse(text);
    moved["outputFile"] = "/tmp/command-" + id + ".log";
    test_support::write_file(record, moved.dump());
    EXPECT_EQ(collect(id).error().message, "invalid completed command record");
    test_support::write_file(record, text);
  }
  // The record alone is not enough, and neither is a marker without its record: a rebuild needs
  // both.
  fs::remove(marker);
  EXPECT_EQ(collect(id).error().message, "command completion evidence is unavailable");
  fs::remove(record);
  test_support::write_file(marker, "durable-tree-terminal");
  EXPECT_EQ(collect(id).error().message, "unknown command: " + id);
}

TEST_F(CommandRunnerTest, OnlyALiveCommandIsTransferred) {
  std::string live = started("sleep 60");
  std::string ended = started("true");
  finished(ended);
  auto transfer = [&](const std::string& id) {
    computer::protocol::CommandTransferRequest request;
    request.request_id = "transfer-" + id;
    request.command_id = id;
    request.origin_invocation_id = "invocation-1";
    // The expected owner repeats the values of owner() in the order app, subject, agent, thread;
    // the new owner swaps in thread-2.
    request.expected_owner = {"app", "subject", "thread-1", "thread-1"};
    request.new_owner = {"app", "subject", "thread-2", "thread-2"};
    return await([runner = runner_, request] { return runner->transfer(request); });
  };
  auto moved = transfer(live);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  // The live command is pending transfer, while the ended one answers Unknown.
  EXPECT_EQ(moved->status, computer::protocol::CommandTransferStatus::Pending);
  auto kept = transfer(ended);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, computer::protocol::CommandTransferStatus::Unknown);
}

// A runner under a scope: a folder to work in and a read-only one, both
// apart from the command directory (the Computer's home is never in scope).
class ScopedCommandRunnerTest : public CommandRunnerTest {
 protected:
  void SetUp() override {
    // work_ moves into its own folder so that the temporary root and the command directory fall
    // outside the scope.
    work_ = temp_ / "work";
    for (const std::string& folder : {work_, docs_, outside_}) fs::create_directories(folder);
    scope_.scope = computer::scope::Scope({{work_, false}, {docs_, true}});
    // The scope is set before open() because the runner receives scope_ when it is initialized.
    open();
  }

  bool exists(const std::string& path) {
    struct stat status{};
    // lstat does not follow links, so a link counts as existing even when its target is gone.
    return ::lstat(path.c_str(), &status) == 0;
  }

  // The private temporary directory of a confined command, under directory_/tmp.
  std::string tmpdir(const std::string& id) { return directory_ + "/tmp/" + id; }

  std::string docs_ = temp_ / "docs";
  std::string outside_ = temp_ / "outside";
};

TEST_F(ScopedCommandRunnerTest, ACommandStartsOnlyInAnAllowedFolder) {
  fs::create_directories(work_ + "/sub");
  fs::create_symlink(outside_, work_ + "/out");
  // The message names the allowed folders in the order the scope lists them.
  const std::string outside_error = "outside the allowed folders: " + work_ + ", " + docs_;
  struct Case {
    std::string cwd;
    std::string error;  // empty: started
  };
  // Paths are judged after resolving ".." and links, so work_/out, a link to outside_, is refused
  // like outside_ itself.
  const std::vector<Case> cases = {
      {work_, ""},
      {work_ + "/sub", ""},
      {docs_, ""},
      {outside_, outside_error},
      {work_ + "/../outside", outside_error},
      {work_ + "/out", outside_error},
      // Whether something exists outside is not told by the error.
      {work_ + "/out/missing", outside_error},
      {outside_ + "/missing", outside_error},
      {temp_.path(), outside_error},
      {directory_, outside_error},
      {work_ + "/missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto result = start("true", owner(), c.cwd);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      if (result) finished(result->id);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    // Refusals for being outside must match the exact message and carry the code EACCES.
    if (c.error == outside_error) {
      EXPECT_EQ(result.error().message, outside_error);
      EXPECT_EQ(result.error().code, "EACCES");
    }
  }
  // Only the three started commands left anything.
  EXPECT_EQ(files_starting("owner-").size(), 3u);
}

TEST_F(ScopedCommandRunnerTest, AConfinedCommandHasItsOwnTmpdirUntilItsEntryIsDropped) {
  // Confinement and the private temporary directory are only tested where the kernel reports a
  // Landlock ABI.
  if (computer::platform::landlock_abi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
  test_support::write_file(outside_ + "/kept", "kept");
  // The command leaves files, a deep tree and links out of its directory.
  std::string id = started("printf %s \"$TMPDIR\"; mkdir -p \"$TMPDIR/a/b/c\" && echo x > \"$TMPDIR/a/b/c/f\" && "
                           "ln -s '" + outside_ + "' \"$TMPDIR/out\" && "
                           "ln -s '" + outside_ + "/kept' \"$TMPDIR/a/kept\"");
  // printf adds no newline, so the whole output is exactly the TMPDIR the command saw.
  CommandUpdate update = finished(id);
  EXPECT_EQ(update.exit_code, 0) << update.output;
  EXPECT_EQ(update.output, tmpdir(id));
  struct stat status{};
  ASSERT_EQ(::lstat(tmpdir(id).c_str(), &status), 0);
  // The directory allows its owner only: 0700 after masking with 0777.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(exists(tmpdir(id) + "/a/b/c/f"));

  // The next start drops the ended command's entry, and its directory goes
  // with it; what its links pointed at stays.
  std::string next = started("true");
  // The entry was dropped and its directory removed, yet the links were not followed: the outside
  // file keeps its text.
  EXPECT_FALSE(exists(tmpdir(id)));
  EXPECT_EQ(test_support::read_file(outside_ + "/kept"), "kept");
  // The ended command is still there, from its record.
  auto again = collect(id);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->output, tmpdir(id));
  finished(next);
}

TEST_F(ScopedCommandRunnerTest, TmpdirsGoWhenTheRunnerClosesAndAfterACrash) {
  if (computer::platform::landlock_abi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
  // The test waits until the file exists so the directory holds something when the runner closes.
  std::string running = started("echo x > \"$TMPDIR/f\"; sleep 60");
  ASSERT_TRUE(test_support::run_until(*io_, [&] { return exists(tmpdir(running) + "/f"); }));
  // Closing stops the command and removes its temporary directory.
  close_and_wait();
  EXPECT_FALSE(exists(tmpdir(running)));

  // A crash leaves the directory of a command that ran; the next runner
  // removes it before anything starts.
  crash();
  open();
  std::string left = started("echo x > \"$TMPDIR/f\"; sleep 60");
  ASSERT_TRUE(test_support::run_until(*io_, [&] { return exists(tmpdir(left) + "/f"); }));
  // The stop is answered, then the crash keeps the runner from cleaning up.
  auto stopped = await([runner = runner_, left] { return runner->stop_owned(left, owner(), "user_requested"); });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  crash();
  EXPECT_TRUE(exists(tmpdir(left)));
  // The directory survives the crash, and the next runner removes it when it opens.
  open();
  EXPECT_FALSE(exists(tmpdir(left)));
}

TEST_F(CommandRunnerTest, WithoutAScopeNothingIsConfinedAndNoTmpdirIsMade) {
  // Without a scope the command inherits the test process's TMPDIR, or prints "unset", and can
  // list the root.
  const char* before = std::getenv("TMPDIR");
  std::string id = started("printf %s \"${TMPDIR-unset}\"; ls / >/dev/null && printf ' listed'");
  CommandUpdate update = finished(id);
  EXPECT_EQ(update.output, std::string(before ? before : "unset") + " listed");
  EXPECT_FALSE(fs::exists(directory_ + "/tmp"));
}

}  // namespace
