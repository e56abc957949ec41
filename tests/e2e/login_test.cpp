// The login command end to end: the real tavik-link against a real
// tavik-devserver, with a stand-in for the browser opener on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sha256.h"
#include "support/background_process.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

using test_support::BackgroundProcess;
using test_support::DevServer;
using test_support::ProcessOutcome;
using test_support::TempDir;
using testing::HasSubstr;

// The exact messages tavik-link prints on stderr; the tests below match them at the very end of
// stderr, so any change to the wording in the binary must be made here too.
const std::string kDenied = "login denied in browser; existing configuration was kept";
const std::string kExpired = "login expired; run login again";
const std::string kCancelled = "login cancelled";
// Printed when login gets no --server and the Computer home holds no earlier login server to
// reuse; the fresh-home case expects it before any request reaches the server.
const std::string kServerRequired = "--server is required: use the Tavik address, not the Vorn address";
// The last line of the code display; tests wait for it before approving, and each final message is
// checked to follow it directly.
const std::string kLastDisplayLine = "Only confirm matching code and Computer. Ctrl+C cancels.\n";

// A machine with its own user home, Computer home and browser opener: a
// script named xdg-open, alone on PATH, that records the URL it was given
// and exits with `opener_status`.
struct Machine {
  // Declared first because the paths below are default member initializers built from it, and
  // members are initialized in declaration order.
  TempDir dir;
  std::string user_home = dir / "user";
  // The Computer home passed as --home; the constructor does not create it, so tests that need a
  // previous configuration create it themselves.
  std::string home = dir / "computer";
  std::string bin = dir / "bin";
  // The file the opener script appends each URL it receives to, one per line.
  std::string opened = dir / "opened";

  // Creates the user home and bin directory, then installs an opener that appends its first
  // argument to `opened` and exits with `opener_status`.
  explicit Machine(int opener_status = 0) {
    std::filesystem::create_directories(user_home);
    std::filesystem::create_directories(bin);
    set_opener("printf '%s\\n' \"$1\" >> '" + opened + "'\nexit " + std::to_string(opener_status));
  }

  // Writes a /bin/sh script and makes it executable with mode 0755; because PATH holds only `bin`,
  // removing this script leaves no opener at all.
  void set_opener(const std::string& body) const {
    test_support::write_file(bin + "/xdg-open", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
  }

  // PATH is `bin` alone, so xdg-open is the only program found; HOSTNAME=test-mac is what shows up
  // in the display line and in the login.start body.
  std::vector<std::string> environment() const {
    return {"HOME=" + user_home, "HOSTNAME=test-mac", "PATH=" + bin};
  }
  // Builds "login --home <home>" followed by the extras; for example, {"--no-browser"} gives login
  // --home <home> --no-browser.
  std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"login", "--home", home};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // A login that runs beside the test, so that the test can approve it.
  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& extra) const {
    // Runs in the temporary directory, so the process works inside this machine's own tree.
    return std::make_unique<BackgroundProcess>(
        test_support::ProcessRequest{TAVIK_LINK_BIN, arguments(extra), environment(), {}}, dir.path());
  }
  // A login that is expected to end by itself.
  ProcessOutcome run(const std::vector<std::string>& extra) const {
    // Blocks until the process exits, for logins that end without the test approving them.
    return test_support::run_process({TAVIK_LINK_BIN, arguments(extra), environment(), {}});
  }

  std::string config_file() const { return home + "/config.json"; }
  bool has_config() const { return std::filesystem::exists(config_file()); }
  nlohmann::json config() const { return nlohmann::json::parse(test_support::read_file(config_file())); }
  // Lists the login-server-* files in the Computer home, and gives an empty list if the home was
  // never created.
  std::vector<std::string> metadata_files() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(home)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
      if (entry.path().filename().string().starts_with("login-server-")) found.push_back(entry.path());
    }
    return found;
  }
  // An empty string means the opener never ran, as with --no-browser.
  std::string opened_urls() const {
    return std::filesystem::exists(opened) ? test_support::read_file(opened) : std::string();
  }
};

// The metadata file name is the SHA-256 of computer id, a NUL byte, then credential; the NUL
// separator keeps ("ab","c") and ("a","bc") from hashing to the same name.
std::string metadata_name(const std::string& computer_id, const std::string& credential) {
  std::string identity = computer_id;
  identity.push_back('\0');
  identity += credential;
  return "login-server-" + computer::sha256_hex(identity) + ".json";
}

// The pending login of this machine's user home, once the server has one.
nlohmann::json wait_for_login(const DevServer& server, const Machine& machine) {
  // Polls up to 1000 times, 10 ms apart, and accepts only a pending login for this machine's user
  // home, so logins left by earlier cases on the same server are skipped.
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json logins = server.op("GET", "/operator/logins")["logins"];
    for (const auto& login : logins) {
      if (login["home_directory"] == machine.user_home && login["state"] == "pending") return login;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout, the failure is recorded but an object with empty codes is returned, so callers can
  // go on and fail on their own checks instead of crashing on missing keys.
  ADD_FAILURE() << "no login started";
  return {{"user_code", ""}, {"device_code", ""}};
}

std::string wait_for_user_code(const DevServer& server, const Machine& machine) {
  return wait_for_login(server, machine)["user_code"];
}

// A respond rule for one endpoint.
nlohmann::json respond(const std::string& endpoint, int status, const nlohmann::json& body) {
  // Builds a fault rule that answers `endpoint` with this status and JSON body; for example,
  // respond("login.poll", 410, {...}) makes the next poll return 410.
  return {{"kind", "respond"}, {"endpoint", endpoint}, {"status", status}, {"body", body}};
}

// A well-formed start answer with a 60-second expiry and a 1-second interval; tests change a
// single key to make it invalid.
nlohmann::json grant_body(const std::string& verification_uri) {
  return {{"deviceCode", "device-1"}, {"userCode", "AB-12"}, {"verificationUri", verification_uri},
          {"expiresIn", 60}, {"interval", 1}};
}

TEST(Login, ApprovedInTheBrowserSavesTheIdentityWithItsLoginServer) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;
  // The trailing slashes on the server URL must be dropped from the saved vornServerUrl and from
  // the metadata, which is checked below.
  auto login = machine.start({"--server", server.url() + "///"});

  std::string user_code = wait_for_user_code(server, machine);
  // Waiting for the last display line before approving makes sure the whole display was printed
  // before polling can succeed.
  ASSERT_TRUE(login->wait_for_err(kLastDisplayLine));
  server.approve_login(user_code);
  ProcessOutcome outcome = login->wait();
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;

  nlohmann::json config = machine.config();
  const std::string computer_id = config["computerId"];
  // The verification address is built from the server URL without the slashes that were passed to
  // --server.
  const std::string verify = server.url() + "/computer/login/verify?user_code=" + user_code;
  EXPECT_EQ(outcome.out, computer_id + "\n");
  // Compares the whole of stderr, so the order of lines, the em dash and the quoted start command
  // must all match exactly.
  EXPECT_EQ(outcome.err, "Sign in to Tavik and confirm this code: " + user_code + "\n" +
                             "Computer: test-mac \u2014 " + machine.user_home + "\n" + "Open: " + verify + "\n" +
                             kLastDisplayLine +
                             "Connected configuration saved. Start with: tavik-link run --home \"" + machine.home +
                             "\"\n");
  // Exactly one URL reached the opener: the verification address.
  EXPECT_EQ(machine.opened_urls(), verify + "\n");

  // The identity, and its login server without the trailing slashes.
  EXPECT_EQ(config["vornServerUrl"], server.url());
  const std::string credential = config["credential"];
  // The metadata file holds only the login server URL, written as a JSON string.
  EXPECT_EQ(test_support::read_file(machine.home + "/" + metadata_name(computer_id, credential)),
            "\"" + server.url() + "\"");
  // The credential must never be printed on stdout or stderr.
  EXPECT_THAT(outcome.out + outcome.err, testing::Not(HasSubstr(credential)));

  // The start body, keys in their order; the environment reported once.
  nlohmann::json starts = server.requests("login.start");
  ASSERT_EQ(starts.size(), 1u);
  // Compares the raw request body with a compact ordered dump, so both the key order
  // (homeDirectory before hostname) and the formatting are checked.
  EXPECT_EQ(starts[0]["body"].get<std::string>(),
            nlohmann::ordered_json({{"homeDirectory", machine.user_home}, {"hostname", "test-mac"}}).dump());
  EXPECT_EQ(server.requests("environment").size(), 1u);
  EXPECT_TRUE(server.requests("login.cancel").empty());
}

// A fresh home with no --server must fail before sending any request; later, a second login
// without --server must reuse the first one's server.
TEST(Login, WithoutServerReusesThePreviousLoginServerAndNeedsOneInAFreshHome) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;

  ProcessOutcome fresh = machine.run({"--no-browser"});
  EXPECT_EQ(fresh.exit_status, 1);
  EXPECT_EQ(fresh.err, kServerRequired + "\n");
  EXPECT_TRUE(server.requests().empty());

  // Round 1 passes --server and round 2 omits it; each approval makes a new identity, which is why
  // two metadata files remain at the end.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto login = machine.start(round == 1 ? std::vector<std::string>{"--server", server.url(), "--no-browser"}
                                          : std::vector<std::string>{"--no-browser"});
    server.approve_login(wait_for_user_code(server, machine));
    ProcessOutcome outcome = login->wait();
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, machine.config()["computerId"].get<std::string>() + "\n");
  }
  // Two identities, each with its own metadata file; the browser never opened.
  EXPECT_EQ(machine.metadata_files().size(), 2u);
  EXPECT_EQ(machine.opened_urls(), "");
}

TEST(Login, DeniedExpiredAndRejectedLoginsKeepTheConfigurationAndCancelTheGrant) {
  // A 3-second expiry with a 1-second interval makes the case that is never decided end by expiry
  // within a few seconds.
  DevServer server({.arguments = {"--login-expires-in", "3", "--login-interval", "1"}, .ca_file = ""});
  ASSERT_TRUE(server.started());
  // A previous configuration that must survive byte for byte after each failed login.
  const std::string previous = "{\n  \"vornServerUrl\": \"https://vorn.example\",\n  \"computerId\": \"old\",\n"
                               "  \"credential\": \"secret\"\n}\n";

  struct Case {
    std::string name;
    std::string decision;  // "deny", or empty
    std::string message;
  };
  // The expired case neither approves nor denies, and simply waits for the grant to run out.
  const std::vector<Case> cases{
      {"denied", "deny", kDenied},
      {"expired", "", kExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    std::filesystem::create_directories(machine.home);
    test_support::write_file(machine.config_file(), previous);
    // Clears the recorded requests so that the login.cancel checks cover only this case.
    server.op("DELETE", "/operator/requests");

    auto login = machine.start({"--server", server.url(), "--no-browser"});
    nlohmann::json started = wait_for_login(server, machine);
    if (c.decision == "deny") server.deny_login(started["user_code"]);
    ProcessOutcome outcome = login->wait();
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, testing::EndsWith(kLastDisplayLine + c.message + "\n"));
    EXPECT_EQ(test_support::read_file(machine.config_file()), previous);
    EXPECT_TRUE(machine.metadata_files().empty());
    // The cancel must carry the device code of the very login that was started.
    nlohmann::json cancels = server.wait_for_requests("login.cancel", 1);
    EXPECT_EQ(cancels[0]["json"]["deviceCode"], started["device_code"]);
  }
}

TEST(Login, CtrlCOrSigtermBetweenPollsCancelsTheLoginAtTheServer) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // SIGINT and SIGTERM must both cancel the login in the same way.
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    Machine machine;
    server.op("DELETE", "/operator/requests");
    auto login = machine.start({"--server", server.url(), "--no-browser"});
    // Between polls: after the first poll was answered.
    nlohmann::json polls = server.wait_for_requests("login.poll", 1);
    login->signal(signal_number);
    ProcessOutcome outcome = login->wait();
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_THAT(outcome.err, testing::EndsWith(kLastDisplayLine + kCancelled + "\n"));
    nlohmann::json cancels = server.requests("login.cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["json"]["deviceCode"], polls[0]["json"]["deviceCode"]);
    // A cancelled login writes no configuration.
    EXPECT_FALSE(machine.has_config());
  }
}

TEST(Login, A503AtTheStartIsFinalWhileDuringPollingItIsRetried) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;

  // A start answered with 503 ends the login after one request, with no poll.
  server.add_fault({{"kind", "respond"}, {"endpoint", "login.start"}, {"status", 503}});
  ProcessOutcome refused = machine.run({"--server", server.url(), "--no-browser"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "login server rejected the request (HTTP 503 Service Unavailable)\n");
  EXPECT_EQ(server.requests("login.start").size(), 1u);
  EXPECT_TRUE(server.requests("login.poll").empty());

  // The first two polls are answered with 503; the login must retry past them and succeed once
  // approved.
  server.add_fault({{"kind", "respond"}, {"endpoint", "login.poll"}, {"status", 503}, {"times", 2}});
  auto login = machine.start({"--server", server.url(), "--no-browser"});
  std::string user_code = wait_for_user_code(server, machine);
  // Approving only after two polls makes the approval land after both failed polls.
  server.wait_for_requests("login.poll", 2);
  server.approve_login(user_code);
  ProcessOutcome outcome = login->wait();
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  // At least three polls: two refused, then one or more until the approval is seen.
  EXPECT_GE(server.requests("login.poll").size(), 3u);
  EXPECT_TRUE(machine.has_config());
}

TEST(Login, AStartAnswerOf65536BytesIsReadAndOneByteMoreIsNot) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // A grant padded with spaces to the size; its device code is unknown to
  // the server, so the poll that follows a readable grant is refused.
  auto padded = [&](std::size_t size) {
    // Pads with spaces inserted just before the closing brace, which keeps the JSON valid; a dump
    // of N bytes gets size-N spaces, so the body is exactly `size` bytes.
    std::string body = grant_body(server.url() + "/verify").dump();
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
  };
  // 65536 bytes is the largest answer that is read; one byte more must be refused as too large.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    Machine machine;
    server.clear_faults();
    server.op("DELETE", "/operator/requests");
    server.add_fault({{"kind", "respond"}, {"endpoint", "login.start"}, {"status", 200}, {"raw_body", padded(size)}});
    ProcessOutcome outcome = machine.run({"--server", server.url(), "--no-browser"});
    EXPECT_EQ(outcome.exit_status, 1);
    // The readable grant is displayed and then polled, and the server refuses the unknown device
    // code with 400; the login then cancels the grant.
    if (size == 65536) {
      EXPECT_THAT(outcome.err, HasSubstr("Sign in to Tavik and confirm this code: AB-12\n"));
      EXPECT_THAT(outcome.err, testing::EndsWith("login server rejected the request (HTTP 400 Bad Request)\n"));
      EXPECT_EQ(server.requests("login.cancel").size(), 1u);
    } else {
      // An answer that is too large is never parsed, so there is no grant to cancel.
      EXPECT_EQ(outcome.err, "login response is too large\n");
      EXPECT_TRUE(server.requests("login.cancel").empty());
    }
  }
}

// Each case expects its message at the end of stderr, exit status 1, no config and no metadata;
// `cancels` says whether exactly one login.cancel is expected.
TEST(Login, UnusableGrantsAndApprovalsFailWithTheirMessageAndWriteNothing) {
  DevServer server;
  ASSERT_TRUE(server.started());
  struct Case {
    std::string name;
    nlohmann::json fault;
    std::string message;
    bool cancels;
  };
  // An approval whose credential holds a line feed, which must be rejected and never echoed.
  nlohmann::json approved = {{"status", "approved"}, {"vornServerUrl", "http://127.0.0.1:1"},
                             {"computerId", "id-1"}, {"credential", "line\nfeed"}};
  // An approval with a valid credential but a plain-http, non-loopback Vorn URL.
  nlohmann::json approved_http = approved;
  approved_http["credential"] = "c";
  approved_http["vornServerUrl"] = "http://vorn.example";
  // Returns the standard grant with one key replaced.
  auto grant = [&](const std::string& key, const nlohmann::json& value) {
    nlohmann::json body = grant_body(server.url() + "/verify");
    body[key] = value;
    return body;
  };
  const std::vector<Case> cases{
      {"http verification address on another host", respond("login.start", 200, grant_body("http://example.com/v")),
       "invalid verification URL from the login server: http is only allowed for loopback addresses; use https",
       true},
      {"expiresIn 601", respond("login.start", 200, grant("expiresIn", 601)),
       "invalid login authorization parameters", true},
      {"interval 0", respond("login.start", 200, grant("interval", 0)), "invalid login authorization parameters",
       true},
      {"user code with a space", respond("login.start", 200, grant("userCode", "AB 12")),
       "invalid login authorization parameters", true},
      {"empty device code", respond("login.start", 200, grant("deviceCode", "")),
       "invalid login authorization parameters", false},
      {"513-byte device code", respond("login.start", 200, grant("deviceCode", std::string(513, 'd'))),
       "invalid login authorization parameters", false},
      {"negative interval", respond("login.start", 200, grant("interval", -1)), "invalid login response", false},
      {"start answer that is not JSON",
       {{"kind", "respond"}, {"endpoint", "login.start"}, {"status", 200}, {"raw_body", "<html>"}},
       "invalid login server response", false},
      {"credential with a line feed", respond("login.poll", 200, approved), "invalid login credential response",
       true},
      {"plain http Vorn server", respond("login.poll", 200, approved_http),
       "invalid Vorn server URL from the login server: http is only allowed for loopback addresses; use https", true},
      {"unknown status", respond("login.poll", 200, {{"status", "maybe"}}), "invalid login status response", true},
      {"410 while polling", respond("login.poll", 410, {{"error", "gone"}}), kExpired, true},
      {"429 at the start", respond("login.start", 429, {{"error", "slow"}}),
       "too many login requests; try again later", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    // Clears the faults and requests of the previous case so that only this case's fault applies.
    server.clear_faults();
    server.op("DELETE", "/operator/requests");
    server.add_fault(c.fault);
    ProcessOutcome outcome = machine.run({"--server", server.url(), "--no-browser"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, testing::EndsWith(c.message + "\n"));
    EXPECT_FALSE(machine.has_config());
    EXPECT_TRUE(machine.metadata_files().empty());
    EXPECT_EQ(server.requests("login.cancel").size(), c.cancels ? 1u : 0u);
    // Checks that the rejected credential never appears in the error output.
    EXPECT_THAT(outcome.err, testing::Not(HasSubstr("line\nfeed")));
  }
}

// A metadata file for id-7/cred-7 that already names another server must make saving that identity
// fail, and leave the file as it was.
TEST(Login, AnIdentityWhoseMetadataNamesAnotherServerIsNotSaved) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;
  std::filesystem::create_directories(machine.home);
  const std::string metadata = machine.home + "/" + metadata_name("id-7", "cred-7");
  test_support::write_file(metadata, "\"https://other.example\"");
  ::chmod(metadata.c_str(), 0600);
  // The poll answers "approved" for that same identity straight away, with no approval from the
  // test.
  server.add_fault(respond("login.poll", 200,
                           {{"status", "approved"}, {"vornServerUrl", server.url()}, {"computerId", "id-7"},
                            {"credential", "cred-7"}}));

  ProcessOutcome outcome = machine.run({"--server", server.url(), "--no-browser"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_THAT(outcome.err,
              testing::EndsWith("could not save Computer configuration (login metadata for this identity already "
                                "belongs to another server); existing configuration was kept\n"));
  EXPECT_FALSE(machine.has_config());
  EXPECT_EQ(test_support::read_file(metadata), "\"https://other.example\"");
  // The grant is still cancelled after the save fails.
  EXPECT_EQ(server.requests("login.cancel").size(), 1u);
}

// An opener that fails and an opener that is missing both print the same line, and the login still
// completes once approved.
TEST(Login, ABrowserThatCannotBeOpenedIsReportedAndTheLoginGoesOn) {
  DevServer server;
  ASSERT_TRUE(server.started());
  struct Case {
    std::string name;
    std::string opener;  // script body; empty: no opener on PATH at all
    std::string line;
  };
  const std::vector<Case> cases{
      {"opener fails", "exit 3", "could not open a browser; open the link above manually.\n"},
      {"no opener", "", "could not open a browser; open the link above manually.\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Machine machine;
    if (c.opener.empty()) {
      // With the script removed, PATH has no opener at all.
      std::filesystem::remove(machine.bin + "/xdg-open");
    } else {
      machine.set_opener(c.opener);
    }
    auto login = machine.start({"--server", server.url()});
    std::string user_code = wait_for_user_code(server, machine);
    ASSERT_TRUE(login->wait_for_err(c.line));
    server.approve_login(user_code);
    ProcessOutcome outcome = login->wait();
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    // The browser line comes right after the last display line.
    EXPECT_THAT(outcome.err, HasSubstr(kLastDisplayLine + c.line));
  }
}

}  // namespace
