// The activity journal end to end: the real tavik-link serving a home
// through a real tavik-devserver records every operation, and
// `tavik-link activity` shows it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/serving.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using test_support::Agent;
using test_support::DevServer;
using test_support::EnrolledHome;
using Clock = std::chrono::steady_clock;

// Upper bound for every polling wait in this file: journal lines, settlements and the follow
// output. When it runs out, the wait reports a failure instead of hanging.
constexpr auto kGuard = std::chrono::seconds(30);
// Marker text written into file content, a patch and a command line. Searching for it shows
// whether any operation's content leaked into the journal or the table.
constexpr std::string_view kSecret = "tok-5ecret-c0ntent-4f1e";

// Concatenates the rotation files in the order .3, .2, .1, then the live activity.jsonl, skipping
// any that do not exist. A home without a journal gives an empty string.
std::string journal_text(const EnrolledHome& home) {
  std::string text;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    std::string path = home.home + "/activity.jsonl" + suffix;
    if (std::filesystem::exists(path)) text += test_support::read_file(path);
  }
  return text;
}

// Every line of the journal parsed; a line that does not parse fails the test.
std::vector<json> journal_lines(const EnrolledHome& home) {
  std::vector<json> lines;
  std::istringstream text(journal_text(home));
  for (std::string line; std::getline(text, line);) {
    // Parsing with no callback and exceptions off yields a discarded value instead of throwing. A
    // torn or partial line therefore fails the expectation below, but the remaining lines are
    // still collected.
    json parsed = json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "not a journal line: " << line;
    if (parsed.is_object()) lines.push_back(std::move(parsed));
  }
  return lines;
}

// The journal's line whose kind, name and id are these, waiting for it.
json wait_for_line(const EnrolledHome& home, const std::string& kind, const std::string& name,
                   const std::string& id) {
  // Re-reads and re-parses the whole journal every 20 ms until the deadline, returning the first
  // line that matches all three fields. On timeout it records the failure with the full journal
  // text and returns null JSON, so the caller's field checks fail instead of stopping the test.
  const auto deadline = Clock::now() + kGuard;
  while (Clock::now() < deadline) {
    for (const json& line : journal_lines(home)) {
      if (line["kind"] == kind && line["name"] == name && line["id"] == id) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no " << kind << " " << name << " line for " << id << " in:\n" << journal_text(home);
  return nullptr;
}

// Prepends "activity --home <home>" to the given options. TZ=UTC fixes the time zone for anything
// the command renders.
test_support::ProcessOutcome activity(const EnrolledHome& home, std::vector<std::string> options) {
  options.insert(options.begin(), {"activity", "--home", home.home});
  return test_support::run_process({TAVIK_LINK_BIN, options, {"HOME=" + home.user_home, "TZ=UTC"}, {}});
}

// Each test gets its own dev server, a home enrolled against it, and a project directory under the
// user's home. The project holds readme.txt containing "hello\n", which the patch test rewrites.
class ActivityEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    std::filesystem::create_directories(project_);
    test_support::write_file(project_ + "/readme.txt", "hello\n");
  }
  // Stops the serving process only if start() ran. It uses SIGTERM and waits, so no child outlives
  // the test.
  void TearDown() override {
    if (computer_) {
      computer_->signal(SIGTERM);
      computer_->wait();
    }
  }

  // Launches "run --home" in the background. Any extra entries are appended to the environment;
  // the fault test adds LD_PRELOAD this way. Blocking on "is serving" in stderr makes sure events
  // enqueued afterwards are served. Calling it again replaces computer_, which the SIGKILL test
  // does after waiting on the killed process.
  void start(std::vector<std::string> extra_environment = {}) {
    std::vector<std::string> environment{"HOME=" + home_.user_home, "HOSTNAME=test-mac", "TAVIK_COMPUTER_NO_TRAY=1"};
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    computer_ = std::make_unique<test_support::BackgroundProcess>(
        test_support::ProcessRequest{TAVIK_LINK_BIN, {"run", "--home", home_.home}, environment, {}},
        home_.dir.path());
    ASSERT_TRUE(computer_->wait_for_err("is serving")) << computer_->err();
  }

  // Enqueues one invocation for this computer, with the project directory as its working
  // directory.
  void tool(const std::string& id, const std::string& name, const json& args) const {
    server_.enqueue_event(home_.computer_id, test_support::invocation(home_, id, name, project_, args));
  }

  // Waits for this one id's settlement and returns its body's outcome. If it never settled, it
  // returns null JSON and the failure carries the serving process's stderr.
  json settled(const std::string& id) const {
    json kept = test_support::wait_for_settlements(server_, {id}, kGuard);
    EXPECT_TRUE(kept.contains(id)) << computer_->err();
    return kept.contains(id) ? kept[id]["body"]["outcome"] : json();
  }

  // Declaration order is also construction order: home_ needs server_, and project_ needs
  // home_.user_home. Reordering these members would use them before they exist.
  DevServer server_;
  EnrolledHome home_{server_};
  std::string project_ = home_.user_home + "/project";
  std::unique_ptr<test_support::BackgroundProcess> computer_;
};

// Six operations go in: write, read, patch, failing read, command, and a management file-stat.
// Each is then found in the journal by kind, name and id.
TEST_F(ActivityEndToEnd, EveryOperationIsOneLineWithItsFieldsAndNoContent) {
  start();
  const std::string secret(kSecret);
  // The content includes the marker, so it must appear in notes.txt but never in the journal.
  tool("inv-write", "computer.Directory.write_file", {{"path", "notes.txt"}, {"content", secret + "\n"}});
  ASSERT_EQ(settled("inv-write")["status"], "completed");
  tool("inv-read", "computer.Directory.read_file", {{"path", "notes.txt"}});
  ASSERT_EQ(settled("inv-read")["status"], "completed");
  // The patch adds added.txt and replaces readme.txt's "hello" with the marker. The journal line
  // must therefore list both paths, added.txt first.
  tool("inv-patch", "computer.Directory.apply_patch",
       {{"patch", "*** Begin Patch\n*** Add File: added.txt\n+" + secret + "\n*** Update File: readme.txt\n@@\n-hello\n+" +
                      secret + "\n*** End Patch\n"}});
  ASSERT_EQ(settled("inv-patch")["status"], "completed");
  // Reading a file that does not exist settles as an error. Its journal line must carry errorCode
  // ENOENT.
  tool("inv-missing", "computer.Directory.read_file", {{"path", "absent.txt"}});
  ASSERT_EQ(settled("inv-missing")["status"], "error");
  // The command's settlement completes as soon as the command starts. Its exit code 3 shows up
  // only on the later "command end" line, which is keyed by the commandId from the settlement
  // result.
  server_.enqueue_event(home_.computer_id,
                        test_support::command_invocation(
                            "inv-command", "computer.Directory.command", test_support::directory_state(home_, project_),
                            {{"command", "echo " + secret + "; exit 3"}}, Agent{}));
  json started = settled("inv-command");
  ASSERT_EQ(started["status"], "completed") << started.dump();
  // A raw management request has no settlement to wait for. Its journal line is awaited further
  // down under kind "management" and the request id.
  server_.enqueue_event(home_.computer_id, {{"type", "computer.management.request"},
                                            {"payload",
                                             {{"requestId", "req-stat"},
                                              {"operation", "file-stat"},
                                              {"workingDirectory", project_},
                                              {"params", {{"path", "notes.txt"}}}}}});

  json write = wait_for_line(home_, "tool", "computer.Directory.write_file", "inv-write");
  EXPECT_EQ(write["cwd"], project_);
  EXPECT_EQ(write["paths"], json::array({project_ + "/notes.txt"}));
  EXPECT_EQ(write["status"], "completed");
  EXPECT_TRUE(write["durationMs"].is_number_integer());
  // The timestamp must end with "Z", which the test takes as the mark of UTC.
  EXPECT_TRUE(std::string(write["time"]).ends_with("Z"));

  json read = wait_for_line(home_, "tool", "computer.Directory.read_file", "inv-read");
  EXPECT_EQ(read["paths"], json::array({project_ + "/notes.txt"}));
  json patch = wait_for_line(home_, "tool", "computer.Directory.apply_patch", "inv-patch");
  EXPECT_EQ(patch["paths"], json::array({project_ + "/added.txt", project_ + "/readme.txt"}));
  json missing = wait_for_line(home_, "tool", "computer.Directory.read_file", "inv-missing");
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["errorCode"], "ENOENT");

  json command_tool = wait_for_line(home_, "tool", "computer.Directory.command", "inv-command");
  EXPECT_EQ(command_tool["status"], "completed");
  // Command start and end lines use this commandId, not the invocation id. The start line links
  // back to the invocation through its "invocation" field.
  std::string command_id = started["result"]["value"]["commandId"];
  json command_start = wait_for_line(home_, "command", "start", command_id);
  EXPECT_EQ(command_start["cwd"], project_);
  EXPECT_EQ(command_start["status"], "running");
  EXPECT_EQ(command_start["invocation"], "inv-command");
  json command_end = wait_for_line(home_, "command", "end", command_id);
  EXPECT_EQ(command_end["status"], "terminal");
  EXPECT_EQ(command_end["exitCode"], 3);
  EXPECT_TRUE(command_end["durationMs"].is_number_integer());

  json stat = wait_for_line(home_, "management", "file-stat", "req-stat");
  EXPECT_EQ(stat["cwd"], project_);
  EXPECT_EQ(stat["paths"], json::array({project_ + "/notes.txt"}));
  EXPECT_EQ(stat["status"], "completed");

  // One line per operation, and nothing of what was written, read or run.
  EXPECT_EQ(journal_lines(home_).size(), 8u) << journal_text(home_);
  // The eight lines counted just above are: five tool lines (write, read, patch, missing read,
  // command), the command's start and end, and the file-stat. Here the marker must appear nowhere
  // across all rotation files.
  EXPECT_EQ(journal_text(home_).find(secret), std::string::npos) << journal_text(home_);
  EXPECT_EQ(journal_text(home_).find("echo"), std::string::npos);
  // Masking to all permission bits and comparing with owner read and write alone means the file
  // mode is exactly 0600.
  EXPECT_EQ(std::filesystem::status(home_.home + "/activity.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The last five as a table (a header and five rows) and as raw lines.
  auto table = activity(home_, {"-n", "5"});
  // With -n 5 the table is a header beginning "TIME" plus five rows, six lines in all.
  ASSERT_EQ(table.exit_status, 0) << table.err;
  std::vector<std::string> rows;
  std::istringstream out(table.out);
  for (std::string row; std::getline(out, row);) rows.push_back(row);
  ASSERT_EQ(rows.size(), 6u) << table.out;
  EXPECT_TRUE(rows[0].starts_with("TIME")) << rows[0];
  // A management row shows the operation name followed by the path. A finished command is rendered
  // as "terminal exit 3".
  EXPECT_NE(table.out.find("file-stat " + project_ + "/notes.txt"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("terminal exit 3"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(secret), std::string::npos);

  // With --json the same five entries come out as raw journal lines with no header, and each must
  // parse as an object.
  auto raw = activity(home_, {"-n", "5", "--json"});
  ASSERT_EQ(raw.exit_status, 0) << raw.err;
  std::istringstream raw_out(raw.out);
  int count = 0;
  for (std::string line; std::getline(raw_out, line); ++count) {
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
  }
  EXPECT_EQ(count, 5);
}

// No start() here, so no journal exists: the command still exits 0 and says so. The refused
// options below each exit 1 with exactly one line on stderr.
TEST_F(ActivityEndToEnd, TheCommandSaysWhenThereIsNoJournalAndRefusesBadOptions) {
  auto none = activity(home_, {});
  EXPECT_EQ(none.exit_status, 0) << none.err;
  EXPECT_NE(none.out.find("no activity yet"), std::string::npos) << none.out;

  auto help = activity(home_, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tavik-link activity [--home DIR] [-n N] [--follow] [--json]\n")) << help.out;

  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // -n accepts 0 to 100000; a word and a negative number get the same message, echoing the given
  // value. A repeated flag and an unknown option are refused by name.
  for (const Case& c : std::vector<Case>{{{"-n"}, "-n requires a value\n"},
                                         {{"-n", "many"}, "-n takes a number of lines from 0 to 100000, not many\n"},
                                         {{"-n", "-1"}, "-n takes a number of lines from 0 to 100000, not -1\n"},
                                         {{"--json", "--json"}, "duplicate option: --json\n"},
                                         {{"--tail"}, "unknown activity option: --tail\n"}}) {
    auto refused = activity(home_, c.options);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, c.message);
  }
}

// "-n 1" first shows the one existing line (inv-first). Three new reads then follow, so four JSON
// lines are expected when follow ends.
TEST_F(ActivityEndToEnd, FollowShowsEachNewLineSoonAndStopsOnSigterm) {
  start();
  tool("inv-first", "computer.Directory.read_file", {{"path", "readme.txt"}});
  wait_for_line(home_, "tool", "computer.Directory.read_file", "inv-first");
  test_support::BackgroundProcess follow(
      test_support::ProcessRequest{TAVIK_LINK_BIN,
                                   {"activity", "--home", home_.home, "--follow", "--json", "-n", "1"},
                                   {"HOME=" + home_.user_home},
                                   {}},
      home_.dir.path());
  // Polls follow's stdout every 5 ms for the id inside quotes. Quoting keeps "inv-next-1" from
  // matching inside a longer id.
  auto shown = [&](const std::string& id) {
    const auto deadline = Clock::now() + kGuard;
    while (Clock::now() < deadline) {
      if (follow.out().find("\"" + id + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(shown("inv-first")) << follow.out() << follow.err();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "inv-next-" + std::to_string(i);
    tool(id, "computer.Directory.read_file", {{"path", "readme.txt"}});
    wait_for_line(home_, "tool", "computer.Directory.read_file", id);
    // The clock starts only after the line is in the file, so the recorded latency covers only
    // follow noticing and printing it.
    auto written = Clock::now();
    ASSERT_TRUE(shown(id)) << follow.out();
    // Reported, not asserted: a loaded machine may take longer.
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written);
    RecordProperty("follow_latency_ms_" + std::to_string(i), static_cast<int>(latency.count()));
  }
  // SIGTERM must end follow with status 0, and everything it printed must be whole JSON lines.
  follow.signal(SIGTERM);
  auto ended = follow.wait();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  std::istringstream out(ended.out);
  int lines = 0;
  for (std::string line; std::getline(out, line); ++lines) {
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
  }
  EXPECT_EQ(lines, 4);
}

// A 30-second sleep command plus 60 writes of 20000 bytes each (1,200,000 bytes) keep the process
// busy. SIGKILL arrives once inv-w5's line is present, while later writes may still be in
// progress.
TEST_F(ActivityEndToEnd, AfterSigkillMidWorkTheJournalStillParsesLineByLine) {
  start();
  // A long command and a burst of writes, killed while they are under way.
  server_.enqueue_event(home_.computer_id,
                        test_support::command_invocation("inv-sleep", "computer.Directory.command",
                                                         test_support::directory_state(home_, project_),
                                                         {{"command", "sleep 30"}}, Agent{}));
  for (int i = 0; i < 60; ++i) {
    tool("inv-w" + std::to_string(i), "computer.Directory.write_file",
         {{"path", "f" + std::to_string(i) + ".txt"}, {"content", std::string(20000, 'x')}});
  }
  wait_for_line(home_, "tool", "computer.Directory.write_file", "inv-w5");
  computer_->signal(SIGKILL);
  computer_->wait();
  // journal_lines fails the test on any torn line, so this count also checks that the kill left
  // only whole lines.
  std::size_t before = journal_lines(home_).size();
  EXPECT_GE(before, 1u);

  // A new process goes on appending whole lines to the same journal.
  start();
  tool("inv-after", "computer.Directory.read_file", {{"path", "readme.txt"}});
  wait_for_line(home_, "tool", "computer.Directory.read_file", "inv-after");
  EXPECT_GT(journal_lines(home_).size(), before);
}

// The preloaded shim makes writes to the journal path fail with ENOSPC. Every invocation must
// still complete, and out.txt must end up holding the last write's content.
TEST_F(ActivityEndToEnd, AJournalThatCannotBeWrittenIsLoggedOnceAndTheWorkGoesOn) {
  start({std::string("LD_PRELOAD=") + TAVIK_FAULT_SHIM, "TAVIK_FAULT_OP=write",
         "TAVIK_FAULT_PATH=" + home_.home + "/activity.jsonl", "TAVIK_FAULT_ERRNO=ENOSPC"});
  for (int i = 0; i < 5; ++i) {
    const std::string id = "inv-" + std::to_string(i);
    tool(id, "computer.Directory.write_file", {{"path", "out.txt"}, {"content", "text " + id}});
    EXPECT_EQ(settled(id)["status"], "completed");
  }
  EXPECT_EQ(test_support::read_file(project_ + "/out.txt"), "text inv-4");
  std::string log = computer_->err();
  // The search from just past the first match must find nothing: the journal failure is logged
  // once, not once per operation. That one message carries the system's text for ENOSPC.
  std::size_t first = log.find("activity journal");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("activity journal", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  // No line ever reached the journal, whether the file is absent or empty.
  EXPECT_TRUE(journal_lines(home_).empty());
}

}  // namespace
