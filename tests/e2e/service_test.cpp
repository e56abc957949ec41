// `tavik-link service` of the real binary against a stand-in systemctl that
// records what it is asked and answers as told, so that no real service
// manager is touched; the unit it writes is checked by systemd-analyze.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "instance.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOutcome;
using testing::HasSubstr;
using Strings = std::vector<std::string>;

// The configuration written into each home that activated() makes; no test in this file contacts
// the server it names.
const std::string kConfig =
    R"({"vornServerUrl": "https://vorn.example.com", "computerId": "c-1", "credential": "secret"})";

// Logs its arguments, prints what systemctl would for the two questions, and
// fails like an unreachable user manager when its arguments contain
// $SYSTEMCTL_FAIL.
const std::string kStandIn = R"(#!/bin/sh
printf '%s\n' "$*" >> "$SYSTEMCTL_LOG"
if [ -n "$SYSTEMCTL_FAIL" ]; then
  case "$*" in *"$SYSTEMCTL_FAIL"*)
    echo "Failed to connect to bus: No medium found" >&2
    echo "second line never shown" >&2
    exit 1;;
  esac
fi
case "$1 $2" in
  "--user is-enabled") echo enabled;;
  "--user is-active") echo active;;
esac
exit 0
)";

class Service : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    test_support::write_file(bin + "/systemctl", kStandIn);
    // owner_all sets the mode to 0700, so the binary can execute the script; without the exec bit
    // every case would look like a manager that could not be started.
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
    // An existing but empty directory, so that PATH=empty_bin finds no systemctl at all.
    fs::create_directories(empty_bin);
    fs::create_directories(user_home);
  }

  // An activated home: a configuration is all install looks for.
  std::string activated(const std::string& name) const {
    // The home lies under the temporary directory, so callers can pass names with spaces and shell
    // characters and get back the exact path the binary should echo.
    std::string home = dir / name;
    fs::create_directories(home);
    test_support::write_file(home + "/config.json", kConfig);
    return home;
  }

  ProcessOutcome link(const Strings& args, const std::string& fail = "", bool manager = true) const {
    Strings environment{"HOME=" + user_home, "XDG_CONFIG_HOME=" + config_home,
                        "PATH=" + (manager ? bin : empty_bin), "SYSTEMCTL_LOG=" + calls_file};
    if (!fail.empty()) environment.push_back("SYSTEMCTL_FAIL=" + fail);
    // The last field stays empty here; ARelativeHomeIsMadeAbsolute fills it with the directory
    // that relative paths resolve against.
    return test_support::run_process({TAVIK_LINK_BIN, args, environment, {}});
  }

  // The systemctl calls so far, one line each, and forgets them.
  std::string calls() {
    std::string text = fs::exists(calls_file) ? test_support::read_file(calls_file) : "";
    // Removing the log makes each call() return only what happened since the previous one; tests
    // call it once to drop an earlier install's calls.
    fs::remove(calls_file);
    return text;
  }

  // Declared first because members initialise in declaration order, and every path below is built
  // from dir.
  test_support::TempDir dir;
  const std::string bin = dir / "bin";
  const std::string empty_bin = dir / "empty";
  const std::string user_home = dir / "user";
  // The space means the expected unit path and messages are checked with a path that needs
  // quoting.
  const std::string config_home = dir / "config home";
  // The unit path the binary is expected to derive from XDG_CONFIG_HOME:
  // $XDG_CONFIG_HOME/systemd/user/tavik-link.service.
  const std::string unit = config_home + "/systemd/user/tavik-link.service";
  const std::string calls_file = dir / "calls";
  // Messages and ExecStart are compared against this resolved absolute path, so the binary must
  // name itself that way and not as it was invoked.
  const std::string executable = fs::canonical(TAVIK_LINK_BIN).string();
};

// A first install makes exactly these two calls, reload before enable, and nothing else.
const std::string kStarted = "--user daemon-reload\n--user enable --now tavik-link.service\n";

TEST_F(Service, InstallWritesAUnitSystemdAcceptsAndStartsIt) {
  // Spaces, a specifier, a variable, a quote and a backslash: all must reach
  // run as they are.
  const std::string home = activated(R"(my home 100% $HOME "q" \x)");
  ProcessOutcome outcome = link({"service", "install", "--home", home});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The success message names the unit, the executable and the home exactly as given, special
  // characters included.
  EXPECT_THAT(outcome.out, HasSubstr("installed the service: " + unit + " runs " + executable + " for " + home));
  // Any extra call, such as the try-restart of a reinstall, would make this comparison fail.
  EXPECT_EQ(calls(), kStarted);

  const std::string text = test_support::read_file(unit);
  EXPECT_THAT(text, HasSubstr("\nExecStart=\"" + executable +
                              R"(" "run" "--home" ")" + dir.path() +
                              R"(/my home 100%% $$HOME \"q\" \\x"
)"));
  for (const char* line : {"After=network-online.target\n", "Wants=network-online.target\n",
                           "Environment=TAVIK_COMPUTER_NO_TRAY=1\n", "Restart=on-failure\n", "RestartSec=10\n",
                           "[Install]\nWantedBy=default.target\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  struct stat status {};
  ASSERT_EQ(::stat(unit.c_str(), &status), 0);
  // Only the permission bits are compared, and they must be exactly 0644.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The unit must be the only entry in systemd/user, so any temporary used while writing has to be
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(unit).parent_path()), fs::directory_iterator()), 1)
      << "a temporary was left beside the unit";

  // systemd's own reading of the file, against the real binary it names.
  fs::create_directories(dir / "runtime");
  // systemd-analyze --user is given its own owner-only runtime directory and this test's HOME and
  // XDG_CONFIG_HOME, so it reads the unit written here.
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  // The verifier checks the ExecStart binary too, which is why executable must be a real path.
  ProcessOutcome verified = test_support::run_process(
      {"/usr/bin/systemd-analyze", {"verify", "--user", unit},
       {"HOME=" + user_home, "XDG_CONFIG_HOME=" + config_home, "XDG_RUNTIME_DIR=" + (dir / "runtime"),
        "PATH=/usr/bin:/bin"},
       {}});
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  // Warnings also fail the test, not only a non-zero exit.
  EXPECT_EQ(verified.err, "");

  // status reads the home back out of the quoting.
  ProcessOutcome shown = link({"service", "status"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  // The home shown must equal the original string, so the quoting written above has to be undone
  // exactly.
  EXPECT_EQ(shown.out, "service file: " + unit + " (installed)\nserves home: " + home +
                           "\nenabled: enabled\nactive: active\n");
  // status asks only these two questions, in this order, and reloads nothing.
  EXPECT_EQ(calls(), "--user is-enabled tavik-link.service\n--user is-active tavik-link.service\n");
}

TEST_F(Service, ARelativeHomeIsMadeAbsolute) {
  activated("relative");
  // The working directory is dir, so "./relative/." must become dir/relative, with both the "./"
  // and the trailing "/." gone.
  ProcessOutcome outcome = test_support::run_process(
      {TAVIK_LINK_BIN, {"service", "install", "--home", "./relative/."},
       {"HOME=" + user_home, "XDG_CONFIG_HOME=" + config_home, "PATH=" + bin, "SYSTEMCTL_LOG=" + calls_file},
       dir.path()});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  // An exact match up to the closing quote and newline, so any leftover "/." fails.
  EXPECT_THAT(test_support::read_file(unit), HasSubstr(R"("--home" ")" + (dir / "relative") + "\"\n"));
}

TEST_F(Service, ReinstallReplacesTheUnitAndRestartsIt) {
  const std::string first = activated("first");
  const std::string second = activated("second");
  ASSERT_EQ(link({"service", "install", "--home", first}).exit_status, 0);
  // Drops the first install's calls so the comparison below sees only the reinstall.
  calls();
  ProcessOutcome outcome = link({"service", "install", "--home", second});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("it replaces the service of " + first + "\n"));
  // A reinstall repeats reload and enable and then adds try-restart, so an already running service
  // picks up the new home.
  EXPECT_EQ(calls(), kStarted + "--user try-restart tavik-link.service\n");
  EXPECT_THAT(test_support::read_file(unit), HasSubstr(R"("--home" ")" + second + "\"\n"));
}

TEST_F(Service, InstallSaysWhenAnotherProcessServesTheHome) {
  const std::string home = activated("home");
  {
    // The test process itself holds the home, standing in for some other process serving it.
    auto held = computer::Ownership::acquire(home);
    ASSERT_TRUE(held) << held.error().message();
    ProcessOutcome outcome = link({"service", "install", "--home", home});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    // Install still succeeds and only adds a note; the held home does not stop it.
    EXPECT_THAT(outcome.out, HasSubstr("\nnote: another process serves " + home + " now; "));
  }
  // Reinstalled while its own service holds the home: nothing to note.
  auto held = computer::Ownership::acquire(home);
  ASSERT_TRUE(held);
  ProcessOutcome again = link({"service", "install", "--home", home});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  // The unit now names this home, so the holder is taken to be its own service and no note
  // appears.
  EXPECT_THAT(again.out, testing::Not(HasSubstr("note:")));
}

TEST_F(Service, AManagerThatFailsLeavesTheUnitAndSaysHowToStartIt) {
  const std::string home = activated("home");
  const std::string by_hand =
      "; start it by hand with: systemctl --user daemon-reload && systemctl --user enable --now "
      "tavik-link.service\n";
  struct Case {
    std::string fail;
    bool manager;
    std::string error;
  };
  const Case cases[] = {
      {"daemon-reload", true,
       "`systemctl --user daemon-reload` failed: Failed to connect to bus: No medium found"},
      {"enable", true,
       "`systemctl --user enable --now tavik-link.service` failed: Failed to connect to bus: No medium found"},
      {"", false, "`systemctl --user daemon-reload` failed: systemctl could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Removing the unit each round makes the final exists check prove that this run wrote it.
    fs::remove(unit);
    ProcessOutcome outcome = link({"service", "install", "--home", home}, c.fail, c.manager);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "the service file was written at " + unit + ", but " + c.error + by_hand);
    EXPECT_EQ(outcome.out, "");
    // A failing manager never undoes the written unit.
    EXPECT_TRUE(fs::exists(unit));
  }
}

TEST_F(Service, AnUnactivatedHomeIsRefusedWithoutWritingAnything) {
  const std::string home = dir / "never activated";
  ProcessOutcome outcome = link({"service", "install", "--home", home});
  EXPECT_EQ(outcome.exit_status, 1);
  // The message starts with the config.json path the binary tried to read.
  EXPECT_THAT(outcome.err, testing::StartsWith("cannot install the service: " + home + "/config.json: "));
  EXPECT_THAT(outcome.err, HasSubstr("activate this home first"));
  // The only newline is the last character, so the refusal is exactly one line.
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  // Neither the unit's directory nor the home may be created by a refused install.
  EXPECT_FALSE(fs::exists(config_home));
  EXPECT_FALSE(fs::exists(home));
  // The manager is never asked anything.
  EXPECT_EQ(calls(), "");
}

TEST_F(Service, UninstallStopsAndRemovesTheUnit) {
  const std::string home = activated("home");
  ASSERT_EQ(link({"service", "install", "--home", home}).exit_status, 0);
  calls();

  // Another home named: most likely a slip, nothing is touched.
  ProcessOutcome other = link({"service", "uninstall", "--home", dir / "other"});
  EXPECT_EQ(other.exit_status, 1);
  // Naming another home refuses without touching anything; leaving --home out is the way to remove
  // the unit regardless of the home it serves.
  EXPECT_EQ(other.err, "the service serves " + home + ", not " + (dir / "other") +
                           "; nothing was changed (leave out --home to remove it)\n");
  EXPECT_TRUE(fs::exists(unit));
  // Even the refusal asks the manager nothing.
  EXPECT_EQ(calls(), "");

  ProcessOutcome outcome = link({"service", "uninstall", "--home", home});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "removed the service: " + unit + " (stopped; " + home +
                             " is no longer served in the background)\n");
  EXPECT_FALSE(fs::exists(unit));
  // Disable and stop come before the reload that forgets the removed file.
  EXPECT_EQ(calls(), "--user disable --now tavik-link.service\n--user daemon-reload\n");

  // Nothing left to do is not a failure, and asks the manager nothing.
  ProcessOutcome again = link({"service", "uninstall"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  // With no unit, uninstall reports it and exits 0 without calling systemctl.
  EXPECT_EQ(again.out, "the service is not installed: " + unit + " does not exist\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(Service, UninstallWithAnUnreachableManagerStillRemovesTheUnit) {
  const std::string home = activated("home");
  ASSERT_EQ(link({"service", "install", "--home", home}).exit_status, 0);
  ProcessOutcome outcome = link({"service", "uninstall"}, "disable");
  EXPECT_EQ(outcome.exit_status, 1);
  // The unit is removed anyway, exit is 1, and the message says how to stop the still-known
  // service by hand.
  EXPECT_EQ(outcome.err, "removed " + unit +
                             ", but `systemctl --user disable --now tavik-link.service` failed: Failed to connect "
                             "to bus: No medium found; stop it by hand with: systemctl --user stop "
                             "tavik-link.service\n");
  EXPECT_FALSE(fs::exists(unit));
}

TEST_F(Service, StatusReportsAMissingUnitAndAnUnreachableManager) {
  // A missing unit and a missing systemctl are reported, not failed: the exit is 0.
  ProcessOutcome outcome = link({"service", "status"}, "", /*manager=*/false);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "service file: " + unit +
                             " (not installed)\nenabled: systemctl could not be started\nactive: systemctl could "
                             "not be started\n");

  // "is-" matches both questions, and each answer becomes the first stderr line.
  ProcessOutcome failing = link({"service", "status"}, "is-");
  EXPECT_EQ(failing.exit_status, 0) << failing.err;
  EXPECT_THAT(failing.out, HasSubstr("\nenabled: Failed to connect to bus: No medium found\n"));
}

TEST_F(Service, TheUnitGoesUnderHomeWithoutXdgConfigHome) {
  const std::string home = activated("home");
  // Both an empty and a relative XDG_CONFIG_HOME are ignored in favour of $HOME/.config. The
  // second round overwrites the first run's unit.
  for (const std::string& xdg : {std::string("XDG_CONFIG_HOME="), std::string("XDG_CONFIG_HOME=relative")}) {
    SCOPED_TRACE(xdg);
    ProcessOutcome outcome = test_support::run_process(
        {TAVIK_LINK_BIN, {"service", "install", "--home", home},
         {"HOME=" + user_home, xdg, "PATH=" + bin, "SYSTEMCTL_LOG=" + calls_file}, {}});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(user_home + "/.config/systemd/user/tavik-link.service"));
  }
}

TEST_F(Service, WrongArgumentsAreRefused) {
  const std::string usage = "usage: tavik-link service <install|uninstall|status> [--home DIR]\n";
  struct Case {
    Strings args;
    std::string err;
  };
  // --home before the subcommand counts as a wrong subcommand and gets the usage line; errors
  // after the subcommand name the exact option.
  const Case cases[] = {
      {{"service"}, usage},
      {{"service", "start"}, usage},
      {{"service", "--home", "x"}, usage},
      {{"service", "install", "--force"}, "unknown service install option: --force\n"},
      {{"service", "status", "--home"}, "--home requires a value\n"},
      {{"service", "uninstall", "--home", "a", "--home", "a"}, "duplicate option: --home\n"},
  };
  for (const Case& c : cases) {
    // The one-word case has no second argument to label it, so it falls back to "service".
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    ProcessOutcome outcome = link(c.args);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  // No refused run created any configuration directory or asked the manager anything.
  EXPECT_FALSE(fs::exists(config_home));
  EXPECT_EQ(calls(), "");

  ProcessOutcome help = link({"service", "--help"});
  // Help is a success and goes to stdout, unlike the refusals above.
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: tavik-link service <install|uninstall|status> [--home DIR]\n"));
  ProcessOutcome all = link({"--help"});
  // The top-level help lists service among the commands.
  EXPECT_THAT(all.out, HasSubstr("\n  service   "));
}

}  // namespace
