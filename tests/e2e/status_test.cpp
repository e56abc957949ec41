// status and logout of the real tavik-link on real homes: fresh, activated,
// served by a real `run` against tavik-devserver, and holding outcomes the
// server has not taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "commands/logout.h"
#include "e2e/serving.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::ProcessOutcome;
using testing::HasSubstr;
using Strings = std::vector<std::string>;

// logout refuses with exactly this text while a run process serves the home, even with --force.
const std::string kAlreadyRunning = "Computer is already running for this configuration";

ProcessOutcome link(const Strings& args, const std::string& user_home) {
  // Only HOME and HOSTNAME are passed, so the default home is not redirected by the caller's
  // environment.
  return test_support::run_process({TAVIK_LINK_BIN, args, {"HOME=" + user_home, "HOSTNAME=test-mac"}, {}});
}

// `status --json` of `home`, parsed; fails the test unless it succeeded.
json status_json(const std::string& home, const std::string& user_home) {
  ProcessOutcome outcome = link({"status", "--home", home, "--json"}, user_home);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Parsing without exceptions makes bad output fail the is_object check below instead of aborting
  // the test with an exception.
  json parsed = json::parse(outcome.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(parsed.is_object()) << outcome.out;
  return parsed;
}

// Every entry under `root` with its kind, size, mode and change time: what
// must not move when the home is only looked at.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  // A missing root gives an empty map, so two snapshots of an absent home compare equal.
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a symlink itself rather than what it points to.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // Keyed by full path; the value joins mode, size and modification time to the nanosecond, so
    // even a rewrite with the same content shows up.
    entries[entry.path().string()] = std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
                                     std::to_string(status.st_mtim.tv_sec) + "." +
                                     std::to_string(status.st_mtim.tv_nsec);
  }
  return entries;
}

// server is declared before home, so it exists when home{server} enrols a Computer with it; each
// test gets its own server and home.
class HomeStatus : public testing::Test {
 protected:
  // Every test talks to the server, so it stops here if the server did not start.
  void SetUp() override { ASSERT_TRUE(server.started()); }

  std::unique_ptr<test_support::BackgroundProcess> start() {
    auto process = test_support::serve(home);
    // Returns only after the process reports serving on stderr, so the status calls that follow
    // see it holding the home.
    EXPECT_TRUE(process->wait_for_err("computer " + home.computer_id + " is serving " + server.url() + "\n"))
        << process->err();
    return process;
  }

  json status() const { return status_json(home.home, home.user_home); }
  // extra, such as --force, goes after the home.
  ProcessOutcome logout(Strings extra = {}) const {
    Strings args{"logout", "--home", home.home};
    args.insert(args.end(), extra.begin(), extra.end());
    return link(args, home.user_home);
  }
  std::string config_file() const { return home.home + "/config.json"; }

  DevServer server;
  EnrolledHome home{server};
};

TEST(FreshHome, StatusSaysNotActivatedAndCreatesNothing) {
  test_support::TempDir dir;
  const std::string home = dir / "never-made";
  // dir itself serves as HOME, and the home inside it is never created.
  json facts = status_json(home, dir.path());
  EXPECT_EQ(facts["home"], home);
  EXPECT_EQ(facts["activated"], false);
  EXPECT_TRUE(facts["computerId"].is_null());
  EXPECT_TRUE(facts["server"].is_null());
  EXPECT_EQ(facts["served"], false);
  EXPECT_EQ(facts["waiting"]["total"], 0);
  EXPECT_EQ(facts["runningCommands"], 0);
  // Looking at a home that does not exist must not create it.
  EXPECT_FALSE(fs::exists(home));

  ProcessOutcome text = link({"status", "--home", home}, dir.path());
  EXPECT_EQ(text.exit_status, 0);
  EXPECT_THAT(text.out, HasSubstr("home: " + home + "\nactivated: no\n"));
  EXPECT_THAT(text.out, HasSubstr("served: no\n"));
  EXPECT_THAT(text.out, HasSubstr("outcomes waiting: 0 "));

  ProcessOutcome logout = link({"logout", "--home", home}, dir.path());
  EXPECT_EQ(logout.exit_status, 1);
  // Logout on a fresh home fails by naming the missing config.json and creates nothing either.
  EXPECT_EQ(logout.err, "nothing to sign out: " + home + "/config.json does not exist\n");
  EXPECT_FALSE(fs::exists(home));
}

TEST(FreshHome, TheDefaultHomeFollowsTheEnvironment) {
  test_support::TempDir dir;
  // No --home is given, so the home comes from TAVIK_COMPUTER_HOME rather than anything under
  // HOME.
  ProcessOutcome outcome = test_support::run_process(
      {TAVIK_LINK_BIN, {"status", "--json"}, {"HOME=" + dir.path(), "TAVIK_COMPUTER_HOME=" + (dir / "elsewhere")}, {}});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(json::parse(outcome.out)["home"], dir / "elsewhere");
}

TEST(FreshHome, WrongOptionsAreRefusedBeforeAnythingIsRead) {
  test_support::TempDir dir;
  struct Case {
    Strings args;
    std::string message;
  };
  // --force is not a status option, and after logout's --home it is not taken as the value.
  // Duplicates are refused even for flags without values.
  const std::vector<Case> cases{
      {{"status", "--bogus"}, "unknown status option: --bogus"},
      {{"status", "--force"}, "unknown status option: --force"},
      {{"status", "--json", "--json"}, "duplicate option: --json"},
      {{"status", "--home"}, "--home requires a value"},
      {{"logout", "--json"}, "unknown logout option: --json"},
      {{"logout", "--home", "--force"}, "--home requires a value"},
      {{"logout", "--force", "--force"}, "duplicate option: --force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessOutcome outcome = link(c.args, dir.path());
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.message + "\n");
  }
  // HOME is dir, so nothing may appear under it before the options are checked.
  EXPECT_FALSE(fs::exists(dir / ".tavik-link"));
}

TEST_F(HomeStatus, AnActivatedHomeShowsItsIdentityButNeverTheCredential) {
  // A snapshot taken before both status calls, compared at the end.
  const auto before = tree(home.home);
  json facts = status();
  EXPECT_EQ(facts["activated"], true);
  EXPECT_EQ(facts["computerId"], home.computer_id);
  EXPECT_EQ(facts["server"], server.url());
  EXPECT_TRUE(facts["loginServer"].is_null());
  EXPECT_EQ(facts["served"], false);
  EXPECT_EQ(facts["waiting"]["total"], 0);

  ProcessOutcome text = link({"status", "--home", home.home}, home.user_home);
  EXPECT_THAT(text.out, HasSubstr("computer id: " + home.computer_id + "\n"));
  EXPECT_THAT(text.out, HasSubstr("server: " + server.url() + "\n"));
  EXPECT_THAT(text.out, HasSubstr("login server: none (activated with a code)\n"));
  // The text and the JSON are searched together, so the credential appears in neither.
  EXPECT_THAT(text.out + facts.dump(), testing::Not(HasSubstr(home.credential)));
  EXPECT_EQ(tree(home.home), before) << "status changed the home";
}

TEST_F(HomeStatus, ABrokenConfigurationIsReportedNotHidden) {
  // A configuration with only a server URL cannot be read, so the home counts as not activated.
  test_support::write_file(config_file(), "{\"vornServerUrl\": \"x\"}");
  json facts = status();
  EXPECT_EQ(facts["activated"], false);
  // The reason is reported together with the file's path.
  EXPECT_THAT(facts["configurationError"].get<std::string>(),
              HasSubstr(config_file() + ": invalid Computer configuration: "));

  ProcessOutcome refused = logout();
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, HasSubstr("nothing was removed"));
  EXPECT_TRUE(fs::exists(config_file()));
  // --force removes even a configuration that cannot be read.
  ProcessOutcome forced = logout({"--force"});
  EXPECT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(HomeStatus, AServedHomeIsSeenFromItsLocksAndCannotBeSignedOut) {
  auto process = start();
  json facts = status();
  // served is read from the locks the run process holds.
  EXPECT_EQ(facts["served"], true);
  EXPECT_EQ(facts["activated"], true);
  EXPECT_EQ(facts["runningCommands"], 0);

  ProcessOutcome refused = logout({"--force"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, kAlreadyRunning + "\n");
  EXPECT_TRUE(fs::exists(config_file()));

  // Looking did not take the locks: the server still reaches the Computer.
  test_support::write_file(home.user_home + "/seen.txt", "still served\n");
  // A tool call sent after status must still be settled, which shows status released anything it
  // touched.
  server.enqueue_event(home.computer_id,
                       test_support::invocation(home, "after-status", "computer.Directory.read_file",
                                                home.user_home, {{"path", "seen.txt"}}));
  json settled = test_support::wait_for_settlements(server, {"after-status"});
  EXPECT_TRUE(settled.contains("after-status"));

  // SIGTERM ends the process normally, so exit 0 and served turns false.
  process->signal(SIGTERM);
  ProcessOutcome ended = process->wait();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_EQ(status()["served"], false);
}

TEST_F(HomeStatus, WaitingOutcomesKeepTheHomeSignedInUntilForced) {
  // A login metadata file beside config.json, as a browser login leaves it.
  auto config = tavik_link::config::ComputerConfig::load(home.home);
  ASSERT_TRUE(config);
  // The same execution settings plus a login server; staging writes only the metadata file that
  // status and logout look for.
  tavik_link::config::ComputerConfig with_login(config->execution(), "https://login.example");
  ASSERT_TRUE(with_login.stage_metadata());

  // The server refuses every settlement for now, so the outcome stays on disk.
  server.add_fault({{"kind", "respond"}, {"endpoint", "settlements"}, {"status", 503}, {"times", 0}});
  // The file the invocation below reads.
  test_support::write_file(home.user_home + "/a.txt", "a\n");
  auto process = start();
  server.enqueue_event(home.computer_id, test_support::invocation(home, "kept", "computer.Directory.read_file",
                                                                  home.user_home, {{"path", "a.txt"}}));
  json facts;
  // Polls status until the process has stored the unsettled outcome, for at most 60 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    facts = status();
    if (facts["waiting"]["settlements"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(facts["waiting"]["settlements"], 1);
  EXPECT_EQ(facts["served"], true);
  // The login server comes from the metadata file staged above.
  EXPECT_EQ(facts["loginServer"], "https://login.example");
  process->signal(SIGTERM);
  process->wait();

  facts = status();
  EXPECT_EQ(facts["served"], false);
  // The outcome stays on disk after the process ends, so total still counts it.
  EXPECT_EQ(facts["waiting"]["total"], 1);

  ProcessOutcome refused = logout();
  EXPECT_EQ(refused.exit_status, 1);
  // The refusal text is exactly waiting_message(1).
  EXPECT_EQ(refused.err, tavik_link::commands::waiting_message(1) + "\n");
  EXPECT_THAT(refused.err, HasSubstr("1 outcomes still wait for the server"));
  EXPECT_TRUE(fs::exists(config_file()));
  // A refused logout leaves both files in place.
  EXPECT_TRUE(fs::exists(with_login.metadata_file()));

  ProcessOutcome forced = logout({"--force"});
  EXPECT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_THAT(forced.out, HasSubstr("signed out: removed the identity of computer " + home.computer_id));
  EXPECT_FALSE(fs::exists(config_file()));
  // --force removes the metadata file along with config.json.
  EXPECT_FALSE(fs::exists(with_login.metadata_file()));
  // The undelivered outcome is kept: it is the only record of that work.
  facts = status();
  EXPECT_EQ(facts["activated"], false);
  // The undelivered settlement survives the forced logout and still counts.
  EXPECT_EQ(facts["waiting"]["settlements"], 1);
}

TEST_F(HomeStatus, CommandReportsAndRunningCommandsAreCounted) {
  // Command state reports stay on disk while the server refuses them.
  server.add_fault({{"kind", "respond"}, {"endpoint", "command-events"}, {"status", 503}, {"times", 0}});
  auto process = start();
  // sleep 60 keeps the command running long enough for the polling below to see it.
  server.enqueue_event(home.computer_id,
                       test_support::command_invocation("long", "computer.Directory.command",
                                                        test_support::directory_state(home, home.user_home),
                                                        {{"command", "sleep 60"}}, test_support::Agent{}));
  json facts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    facts = status();
    // Waits for both at once: the command is running and at least one report of it is stored.
    if (facts["runningCommands"] == 1 && facts["waiting"]["commandReports"] >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(facts["runningCommands"], 1);
  EXPECT_GE(facts["waiting"]["commandReports"], 1);
  // A running command is counted as running, not as unsettled.
  EXPECT_EQ(facts["unsettledCommands"], 0);
  ProcessOutcome text = link({"status", "--home", home.home}, home.user_home);
  EXPECT_THAT(text.out, HasSubstr("running commands: 1\n"));

  // Ending the process kills the command; its end report waits for the server too.
  process->signal(SIGTERM);
  process->wait();
  facts = status();
  EXPECT_EQ(facts["served"], false);
  EXPECT_EQ(facts["runningCommands"], 0);
  // The end report is stored because the server still refuses command events.
  EXPECT_GE(facts["waiting"]["commandReports"], 1);
  ProcessOutcome refused = logout();
  EXPECT_EQ(refused.exit_status, 1);
  // Stored command reports block logout just as settlements do.
  EXPECT_THAT(refused.err, HasSubstr("outcomes still wait for the server"));
}

TEST_F(HomeStatus, AnIdleHomeSignsOutAndCanBeEnrolledAgain) {
  // With nothing waiting and no process serving, logout needs no --force.
  ProcessOutcome done = logout();
  ASSERT_EQ(done.exit_status, 0) << done.err;
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(status()["activated"], false);

  // A fresh activation code enrols the same home directory again.
  ProcessOutcome activated = link({"activate", "--server", server.url(), "--code", server.issue_activation_code(),
                                   "--home", home.home},
                                  home.user_home);
  ASSERT_EQ(activated.exit_status, 0) << activated.err;
  EXPECT_EQ(status()["activated"], true);
}

}  // namespace
