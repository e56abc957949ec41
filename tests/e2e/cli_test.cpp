// The tavik-link binary as a whole: its command line, the messages of its
// failures, how it finds its home directory, and the native (argument-less)
// entry with its diagnostic log. Every case runs the real program with an
// environment built from nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"
#include "support/process.h"
#include "support/test_support.h"
#include "sys_error.h"
#include "tray/tray.h"

namespace {

using test_support::ProcessOutcome;
using test_support::TempDir;
using Strings = std::vector<std::string>;

const std::string kUsage =
    "usage: tavik-link <desktop|login|activate|run> [--server URL] [--code CODE] [--home DIR] [--no-browser]";
const std::string kNoUserHome = "native home directory is unavailable or not a local absolute path";
const std::string kGuiOnly = "desktop requires a GUI session; use run for a NO_TRAY service";
const std::string kPlainHttp = "invalid server URL: http is only allowed for loopback addresses; use https";
const std::string kNotAUrl = "invalid server URL: the address is not a URL of the form https://host/path";
const std::string kServerRequired = "--server is required: use the Tavik address, not the Vorn address";

// What desktop and tray-mode run say once their own checks have passed,
// in an environment without a display.
const std::string kNoTray = tavik_link::tray::kNoTrayHost;

// Builds the expected text through the same SysError wording the program uses, so the expectations
// hold on any platform's errno messages.
std::string os_error(int code) { return computer::SysError::from_errno(code).message(); }
std::string not_found(const std::string& config_file) { return config_file + ": " + os_error(ENOENT); }

// symlink_status does not follow links, so a dangling link counts as existing. An error reads as
// not existing.
bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

ProcessOutcome run_link(const Strings& args, const Strings& environment, const std::string& cwd = {}) {
  return test_support::run_process({TAVIK_LINK_BIN, args, environment, cwd});
}

// A failure is exit status 1, nothing on standard output and exactly the
// message and one line feed on standard error.
void expect_failure(const ProcessOutcome& outcome, const std::string& message) {
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, message + "\n");
}

struct CommandCase {
  Strings args;
  Strings environment;
  std::string message;
};

// The trace names each case's arguments and environment, so a failing case is identifiable among
// the rest.
void expect_failures(const std::vector<CommandCase>& cases, const std::string& cwd = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " with " + testing::PrintToString(c.environment));
    expect_failure(run_link(c.args, c.environment, cwd), c.message);
  }
}

// Command words match exactly: a different case, a leading space and an empty word are all
// refused. An option placed before the command word makes that option the command word.
TEST(CommandLine, UnknownCommandWordsPrintTheUsage) {
  TempDir dir;
  const Strings home{"HOME=" + dir.path()};
  expect_failures({
      {{"Status"}, home, kUsage},
      {{"version"}, home, kUsage},
      {{"-help"}, home, kUsage},
      {{"Login"}, home, kUsage},
      {{"RUN"}, home, kUsage},
      {{" run"}, home, kUsage},
      {{""}, home, kUsage},
      {{"--home", dir.path(), "run"}, home, kUsage},
  });
}

// Help is an answer, not an error: standard output, nothing on standard
// error, exit 0, and nothing is created or started.
TEST(CommandLine, HelpAndVersionPrintOnStandardOutput) {
  // Each case must exit 0 with empty stderr and create nothing. Even "run --home x --help" must
  // leave x uncreated, so help is handled before any home is prepared.
  TempDir dir;
  const Strings environment{"HOME=" + dir.path(), "TAVIK_COMPUTER_NO_TRAY=1"};
  const Strings every_command{"desktop", "login", "activate", "run", "status", "logout", "activity", "service", "scope"};
  struct HelpCase {
    Strings args;
    std::string first_line;  // what the output begins with
    Strings mentions;        // lines the output must hold
  };
  const std::vector<HelpCase> cases{
      {{"--help"}, "usage: tavik-link <command> [options]\n", every_command},
      {{"-h"}, "usage: tavik-link <command> [options]\n", every_command},
      {{"help"}, "usage: tavik-link <command> [options]\n", every_command},
      {{"help", "nonsense"}, "usage: tavik-link <command> [options]\n", every_command},
      {{"help", "status"}, "usage: tavik-link status [--home DIR] [--json]\n", {"--json", "--home DIR"}},
      {{"status", "--help"}, "usage: tavik-link status [--home DIR] [--json]\n", {"--json"}},
      {{"logout", "--help"}, "usage: tavik-link logout [--home DIR] [--force]\n", {"--force"}},
      {{"login", "--help"}, "usage: tavik-link login [--server URL] [--home DIR] [--no-browser]\n",
       {"--no-browser", "--server URL"}},
      {{"desktop", "--help"}, "usage: tavik-link desktop [--server URL] [--home DIR] [--no-browser] [--scope-best-effort]\n",
       {"--no-browser", "--scope-best-effort"}},
      {{"activate", "--help"}, "usage: tavik-link activate --server URL --code CODE [--home DIR]\n",
       {"--code CODE"}},
      {{"run", "--home", "x", "--help"}, "usage: tavik-link run [--home DIR] [--scope-best-effort]\n",
       {"--home DIR", "--scope-best-effort"}},
      {{"service", "install", "--help"}, "usage: tavik-link service <install|uninstall|status> [--home DIR]\n",
       {"install", "uninstall", "status", "--home DIR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessOutcome outcome = run_link(c.args, environment);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.starts_with(c.first_line)) << outcome.out;
    for (const auto& mention : c.mentions) {
      // Commands are listed one to a line, options likewise.
      EXPECT_THAT(outcome.out, testing::ContainsRegex("\n  " + mention + " ")) << mention;
    }
  }
  EXPECT_FALSE(exists(dir / ".tavik-link"));
  EXPECT_FALSE(exists(dir / "x"));

  ProcessOutcome version = run_link({"--version"}, environment);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.err, "");
  // Three numeric components, then either a hex revision or "unknown" in parentheses, and a single
  // line feed.
  EXPECT_THAT(version.out, testing::MatchesRegex("tavik-link [0-9]+\\.[0-9]+\\.[0-9]+ \\(([0-9a-f]+|unknown)\\)\n"));
}

// A value-taking option followed by another option, or given an empty value, counts as having no
// value. A repeated option is a duplicate even when its second copy lacks a value. Unknown options
// are reported under the command's name.
TEST(CommandLine, LoginAndDesktopScanTheirOptions) {
  TempDir dir;
  const Strings home{"HOME=" + dir.path()};
  expect_failures({
      {{"login", "--home"}, home, "--home requires a value"},
      {{"login", "--home", "--server", "x"}, home, "--home requires a value"},
      {{"login", "--server", ""}, home, "--server requires a value"},
      {{"desktop", "--server"}, home, "--server requires a value"},
      {{"login", "--no-browser", "--no-browser"}, home, "duplicate option: --no-browser"},
      {{"desktop", "--home", "a", "--home", "a"}, home, "duplicate option: --home"},
      {{"desktop", "--home", "a", "--home"}, home, "duplicate option: --home"},
      {{"login", "--code", "x"}, home, "unknown login option: --code"},
      {{"desktop", "--code", "x"}, home, "unknown desktop option: --code"},
      {{"login", "extra"}, home, "unknown login option: extra"},
  });
  // A one-character value is a value; the scan passes and the login goes on
  // to its own checks.
  expect_failures(
      {
          {{"login", "--home", "-"}, home, kServerRequired},
          {{"login", "--home", dir / "h", "--server", "x", "--no-browser"}, home, kNotAUrl},
      },
      dir.path());
}

// A set TAVIK_COMPUTER_NO_TRAY, even an empty one, refuses desktop before any option is read.
// Plain http passes only for a loopback host; userinfo, a query, or a missing scheme are each
// refused. A valid address reaches the tray check.
TEST(CommandLine, DesktopChecksItsSessionAndServerAddress) {
  TempDir dir;
  const std::string home = "HOME=" + dir.path();
  expect_failures({
      {{"desktop"}, {home, "TAVIK_COMPUTER_NO_TRAY="}, kGuiOnly},
      {{"desktop"}, {home, "TAVIK_COMPUTER_NO_TRAY=1"}, kGuiOnly},
      // The session is checked before the options.
      {{"desktop", "--code", "x"}, {home, "TAVIK_COMPUTER_NO_TRAY="}, kGuiOnly},
      {{"desktop", "--server", "http://example.com"}, {home}, kPlainHttp},
      {{"desktop", "--server", "https://user@example.com"}, {home},
       "invalid server URL: the address must not carry a user name or password"},
      {{"desktop", "--server", "https://example.com/?tenant=1"}, {home},
       "invalid server URL: the address must not carry a query or fragment"},
      {{"desktop", "--server", "example.com"}, {home}, kNotAUrl},
      {{"desktop", "--server", "http://127.0.0.1:8080/"}, {home}, kNoTray},
      {{"desktop"}, {home}, kNoTray},
  });
}

// --server is checked before --code. A trailing --server with no value counts as absent rather
// than as a missing value. Extra tokens are ignored, so "s" goes on to URL validation.
TEST(CommandLine, ActivateRequiresServerThenCode) {
  TempDir dir;
  const Strings home{"HOME=" + dir.path()};
  expect_failures({
      {{"activate"}, home, "--server is required"},
      {{"activate", "--code", "x"}, home, "--server is required"},
      {{"activate", "--code", "x", "--server"}, home, "--server is required"},  // no value: absent
      {{"activate", "--server", "s"}, home, "--code is required"},
      {{"activate", "--server", "s", "--code"}, home, "--code is required"},
      // activate has no option scan: other tokens are ignored.
      {{"activate", "--server", "s", "--code", "c", "--bogus"}, home, kNotAUrl},
  });
}

// A relative, empty or unset HOME all refuse login, desktop and activate with the same message.
// Each command's own argument errors still take priority. run goes on with the relative path and
// creates nothing under it.
TEST(CommandLine, CommandsNeedingTheUserHomeRefuseARelativeOrMissingHome) {
  TempDir dir;
  for (const Strings& environment : {Strings{"HOME=relative/home"}, Strings{"HOME="}, Strings{}}) {
    expect_failures(
        {
            {{"login"}, environment, kNoUserHome},
            {{"desktop"}, environment, kNoUserHome},
            {{"activate", "--server", "https://example.com", "--code", "c"}, environment, kNoUserHome},
        },
        dir.path());
  }
  // Each command's own checks come first.
  const Strings relative{"HOME=relative/home"};
  expect_failures(
      {
          {{"login", "--code", "x"}, relative, "unknown login option: --code"},
          {{"desktop", "--server", "http://example.com"}, relative, kPlainHttp},
          {{"activate", "--server", "https://example.com"}, relative, "--code is required"},
      },
      dir.path());
  // run does not need it; its home is still derived from the relative HOME.
  expect_failure(run_link({"run"}, {"HOME=relative/home"}, dir.path()),
                 not_found("relative/home/.tavik-link/config.json"));
  EXPECT_FALSE(exists(dir / "relative"));
}

// --- run: the home directory ------------------------------------------------

TEST(RunHome, FollowsOptionThenEnvironmentThenDefault) {
  // Precedence is: a --home value, then a non-empty TAVIK_COMPUTER_HOME, then HOME/.tavik-link,
  // then USERPROFILE/.tavik-link. With neither HOME nor USERPROFILE it uses ./.tavik-link, or
  // .tavik-link when HOME is empty. A trailing slash on HOME does not double the separator.
  TempDir dir;
  const std::string home = dir / "user";
  const std::string from_env = dir / "env-home";
  expect_failures(
      {
          {{"run", "--home", dir / "opt"}, {"HOME=" + home, "TAVIK_COMPUTER_HOME=" + from_env},
           not_found(dir / "opt/config.json")},
          // --home without a value is not an error: the lookup falls back.
          {{"run", "--home"}, {"HOME=" + home, "TAVIK_COMPUTER_HOME=" + from_env},
           not_found(from_env + "/config.json")},
          {{"run", "--home"}, {"HOME=" + home}, not_found(home + "/.tavik-link/config.json")},
          // An empty TAVIK_COMPUTER_HOME is ignored.
          {{"run"}, {"HOME=" + home, "TAVIK_COMPUTER_HOME="}, not_found(home + "/.tavik-link/config.json")},
          {{"run"}, {"HOME=" + home + "/"}, not_found(home + "/.tavik-link/config.json")},
          {{"run"}, {"USERPROFILE=" + dir / "profile"}, not_found(dir / "profile/.tavik-link/config.json")},
          {{"run"}, {"HOME=" + home, "USERPROFILE=" + dir / "profile"},
           not_found(home + "/.tavik-link/config.json")},
          // Neither HOME nor USERPROFILE: under the current directory.
          {{"run"}, {}, not_found("./.tavik-link/config.json")},
          {{"run"}, {"HOME="}, not_found(".tavik-link/config.json")},
      },
      dir.path());
  // Loading the configuration for the tray creates nothing.
  for (const char* name : {"opt", "env-home", "user", "profile", ".tavik-link"}) {
    // All these cases run in tray mode, which only reads the configuration, so none of the
    // candidate directories may appear.
    EXPECT_FALSE(exists(dir / name)) << name;
  }
}

// --- run: the configuration ---------------------------------------------------

const std::string kValidConfig =
    R"({"vornServerUrl": "https://vorn.example.com", "computerId": "c-1", "credential": "secret"})";

// Each broken text is tried in tray and headless mode: invalid JSON, empty, an array, a missing
// vornServerUrl, and a wrong type. The report must be one line naming the file, must never echo
// the credential, and must leave the file unchanged.
TEST(RunConfig, ABrokenConfigurationIsReportedAgainstItsFile) {
  const std::string broken[] = {
      "{",
      "",
      "[]",
      R"({"computerId": "c-1", "credential": "secret"})",
      R"({"vornServerUrl": 7, "computerId": "c-1", "credential": "secret"})",
  };
  for (bool no_tray : {false, true}) {
    for (const auto& text : broken) {
      SCOPED_TRACE(std::string(no_tray ? "NO_TRAY " : "tray ") + testing::PrintToString(text));
      TempDir dir;
      const std::string home = dir / "home";
      std::filesystem::create_directory(home);
      test_support::write_file(home + "/config.json", text);
      Strings environment{"HOME=" + dir.path()};
      if (no_tray) environment.push_back("TAVIK_COMPUTER_NO_TRAY=");

      ProcessOutcome outcome = run_link({"run", "--home", home}, environment);
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(outcome.out, "");
      const std::string prefix = home + "/config.json: invalid Computer configuration: ";
      EXPECT_TRUE(outcome.err.starts_with(prefix)) << outcome.err;
      // Longer than the prefix plus its line feed, so some reason follows the prefix.
      EXPECT_GT(outcome.err.size(), prefix.size() + 1) << "the reason is missing";
      EXPECT_TRUE(outcome.err.ends_with("\n"));
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "more than one line: " << outcome.err;
      EXPECT_EQ(outcome.err.find("secret"), std::string::npos);
      EXPECT_EQ(test_support::read_file(home + "/config.json"), text) << "the file was changed";
    }
  }
}

TEST(RunConfig, AValidConfigurationGetsPastLoading) {
  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directory(home);
  test_support::write_file(home + "/config.json", kValidConfig);
  // In tray mode a valid configuration gets as far as the missing tray host.
  expect_failure(run_link({"run", "--home", home}, {"HOME=" + dir.path()}), kNoTray);

  // Headless, it goes on to the server; nothing listens on port 1.
  test_support::write_file(home + "/config.json",
                           R"({"vornServerUrl": "http://127.0.0.1:1", "computerId": "c-1", "credential": "secret"})");
  // Headless, it dials port 1, where nothing listens, and reports a transport failure against the
  // configuration file on one line.
  ProcessOutcome outcome = run_link({"run", "--home", home}, {"HOME=" + dir.path(), "TAVIK_COMPUTER_NO_TRAY="});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_THAT(outcome.err, testing::StartsWith(home + "/config.json: Computer transport failure: "));
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  EXPECT_EQ(outcome.err.find("secret"), std::string::npos);
}

// Taking the locks creates the home directory before the missing configuration is reported, and
// the configuration file itself is not created.
TEST(RunConfig, HeadlessRunReportsAMissingConfigurationAfterTakingTheLocks) {
  TempDir dir;
  const std::string home = dir / "new-home";
  expect_failure(run_link({"run", "--home", home}, {"TAVIK_COMPUTER_NO_TRAY="}),
                 not_found(home + "/config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_FALSE(exists(home + "/config.json"));
}

// --- run: one process per home directory -----------------------------------

TEST(RunLocks, ASecondRunOnAHeldHomeFailsAtOnceAndSucceedsAfterRelease) {
  TempDir dir;
  const std::string home = dir / "home";
  // The message names the home as it was given, not its canonical form.
  const std::string given = dir.path() + "/./home";
  const Strings headless{"HOME=" + dir.path(), "TAVIK_COMPUTER_NO_TRAY="};
  {
    // Holding ownership in-process simulates a running instance. A headless run refuses at once,
    // while the tray run only reads the configuration and so reports the missing file.
    auto held = computer::Ownership::acquire(home);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    expect_failure(run_link({"run", "--home", given}, headless),
                   given + "/config.json: Computer is already running for this configuration");
    // The tray path of this build only reads the configuration.
    expect_failure(run_link({"run", "--home", given}, {"HOME=" + dir.path()}),
                   not_found(given + "/config.json"));
  }
  // Released: the run takes the locks and goes on to load the configuration.
  expect_failure(run_link({"run", "--home", given}, headless), not_found(given + "/config.json"));
  // And it let them go again when it ended.
  auto again = computer::Ownership::acquire(home);
  // The run above must have released its locks on exit, so a fresh acquire succeeds.
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

// --- native entry -------------------------------------------------------------

class NativeEntry : public testing::Test {
 protected:
  // Launches without arguments, as the desktop does.
  ProcessOutcome launch(const Strings& environment) { return run_link({}, environment, dir_.path()); }

  // A launch whose output went to the log: nothing reaches the streams.
  void expect_quiet(const ProcessOutcome& outcome) {
    // Exit 1 with both streams empty means the message went to the log file instead.
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }

  TempDir dir_;
};

TEST_F(NativeEntry, LogsTheImpliedDesktopCommandAndItsOutcome) {
  // The nested log directories do not exist yet and must be created. The log gets the implied
  // command line and then the failure message, with mode 0600.
  const std::string log = dir_ / "logs/nested/computer.log";
  // A relative HOME makes desktop fail early with a message of its own.
  const Strings environment{"TAVIK_COMPUTER_LOG=" + log, "HOME=relative"};
  const std::string one_launch = "Computer native entry: desktop\n" + kNoUserHome + "\n";

  expect_quiet(launch(environment));
  EXPECT_EQ(test_support::read_file(log), one_launch);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second launch appends a second copy of both lines instead of truncating.
  expect_quiet(launch(environment));
  EXPECT_EQ(test_support::read_file(log), one_launch + one_launch) << "the second launch must append";
}

TEST_F(NativeEntry, ExistingLogContentIsKept) {
  const std::string log = dir_ / "computer.log";
  // Content already in the log stays ahead of the new launch's lines.
  test_support::write_file(log, "earlier\n");
  expect_quiet(launch({"TAVIK_COMPUTER_LOG=" + log, "HOME=relative"}));
  EXPECT_EQ(test_support::read_file(log), "earlier\nComputer native entry: desktop\n" + kNoUserHome + "\n");
}

TEST_F(NativeEntry, NoTrayImpliesRun) {
  const std::string log = dir_ / "logs/computer.log";
  const std::string home = dir_ / "user";
  // A set, even empty, TAVIK_COMPUTER_NO_TRAY makes the argument-less launch run instead of
  // desktop.
  expect_quiet(launch({"TAVIK_COMPUTER_LOG=" + log, "HOME=" + home, "TAVIK_COMPUTER_NO_TRAY="}));
  EXPECT_EQ(test_support::read_file(log),
            "Computer native entry: run\n" + not_found(home + "/.tavik-link/config.json") + "\n");
}

TEST_F(NativeEntry, WithoutALogVariableTheLogLivesUnderHome) {
  const std::string home = dir_ / "user";
  const std::string expected_log = home + "/Library/Logs/Tavik Link.log";
  // An empty TAVIK_COMPUTER_LOG counts as unset.
  expect_quiet(launch({"TAVIK_COMPUTER_LOG=", "HOME=" + home, "TAVIK_COMPUTER_NO_TRAY="}));
  EXPECT_EQ(test_support::read_file(expected_log),
            "Computer native entry: run\n" + not_found(home + "/.tavik-link/config.json") + "\n");

  // A relative HOME still names the log, relative to the working directory.
  expect_quiet(launch({"HOME=rel"}));
  EXPECT_EQ(test_support::read_file(dir_ / "rel/Library/Logs/Tavik Link.log"),
            "Computer native entry: desktop\n" + kNoUserHome + "\n");
}

TEST_F(NativeEntry, WithoutHomeOrLogVariableItFailsOnTheTerminal) {
  // An unset HOME, an empty log variable, or USERPROFILE alone all leave no log location, so the
  // failure goes to stderr.
  for (const Strings& environment : {Strings{}, Strings{"TAVIK_COMPUTER_LOG="}, Strings{"USERPROFILE=/x"}}) {
    SCOPED_TRACE(testing::PrintToString(environment));
    expect_failure(launch(environment), "HOME is required for the native desktop diagnostic log");
  }
}

TEST_F(NativeEntry, AnUnusableLogPathFailsOnTheTerminal) {
  test_support::write_file(dir_ / "file", "not a directory\n");
  std::filesystem::create_directory(dir_ / "dir");
  struct Case {
    std::string path;
    std::vector<int> errors;  // the system may name either
  };
  // Each path is unusable as a log: one under a regular file, one with a regular file as an
  // ancestor, and one that is itself a directory.
  const Case cases[] = {
      {dir_ / "file/computer.log", {EEXIST, ENOTDIR}},       // the parent is a regular file
      {dir_ / "file/logs/computer.log", {EEXIST, ENOTDIR}},  // an ancestor is a regular file
      {dir_ / "dir", {EISDIR}},                              // the log itself is a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessOutcome outcome = launch({"TAVIK_COMPUTER_LOG=" + c.path, "HOME=" + dir_.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    Strings accepted;
    // The system may report either errno, so stderr must equal one of the accepted messages
    // exactly.
    for (int error : c.errors) accepted.push_back(c.path + ": " + os_error(error) + "\n");
    EXPECT_THAT(accepted, testing::Contains(outcome.err));
  }
  EXPECT_EQ(test_support::read_file(dir_ / "file"), "not a directory\n");
  // A failing log path does not fall back to the default log under HOME, and the blocking file is
  // left untouched.
  EXPECT_FALSE(exists(dir_ / "Library")) << "no fallback to the HOME log";
}

// With any argument, even an unknown or empty one, messages go to stderr and no log directory is
// created.
TEST_F(NativeEntry, AnyArgumentKeepsTheProcessOnTheTerminal) {
  const std::string log = dir_ / "logs/computer.log";
  const Strings environment{"TAVIK_COMPUTER_LOG=" + log, "HOME=" + dir_.path()};
  expect_failure(run_link({"Status"}, environment), kUsage);
  expect_failure(run_link({""}, environment), kUsage);
  expect_failure(run_link({"run"}, environment), not_found(dir_ / ".tavik-link/config.json"));
  expect_failure(run_link({"desktop", "--code", "x"}, environment), "unknown desktop option: --code");
  EXPECT_FALSE(exists(dir_ / "logs"));
  EXPECT_FALSE(exists(dir_ / "Library"));
}

}  // namespace
