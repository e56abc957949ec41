// The activate command end to end: the real tavik-link against a real
// tavik-devserver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instance.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

using test_support::DevServer;
using test_support::ProcessOutcome;
using test_support::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

struct Machine {
  TempDir dir;
  std::string user_home = dir / "user";
  std::string home = dir / "computer";

  Machine() { std::filesystem::create_directories(user_home); }

  ProcessOutcome activate(const std::string& server, const std::string& code) const {
    return test_support::run_process({TAVIK_LINK_BIN,
                                      {"activate", "--server", server, "--code", code, "--home", home},
                                      {"HOME=" + user_home, "HOSTNAME=test-mac"},
                                      {}});
  }
  std::string config_file() const { return home + "/config.json"; }
  bool has_config() const { return std::filesystem::exists(config_file()); }
  nlohmann::json config() const { return nlohmann::json::parse(test_support::read_file(config_file())); }
};

// Every byte the Computer left in its home, to look for a secret.
std::string home_contents(const std::string& home) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) all += test_support::read_file(entry.path());
  }
  return all;
}

TEST(Activate, EnrolsTheComputerAndReportsItsEnvironment) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;
  const std::string code = server.issue_activation_code(" Code-With Spaces ");

  ProcessOutcome outcome = machine.activate(server.url() + "//", code);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");

  nlohmann::json config = machine.config();
  std::string computer_id = config["computerId"];
  EXPECT_EQ(outcome.out, computer_id + "\n");
  EXPECT_EQ(config["vornServerUrl"], server.url());  // trailing slashes removed
  EXPECT_FALSE(config["credential"].get<std::string>().empty());

  // The request body: the code exactly as typed, the keys in their order.
  nlohmann::json activations = server.requests("activate");
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0]["body"].get<std::string>(),
            nlohmann::ordered_json({{"activation_code", code},
                                    {"hostname", "test-mac"},
                                    {"home_directory", machine.user_home}})
                .dump());
  for (const auto& header : activations[0]["headers"]) EXPECT_NE(header[0], "Authorization");

  nlohmann::json environments = server.requests("environment");
  ASSERT_EQ(environments.size(), 1u);
  EXPECT_EQ(environments[0]["json"]["home_directory"], machine.user_home);

  // The code is a secret: neither printed nor stored.
  EXPECT_THAT(outcome.out + outcome.err, testing::Not(HasSubstr(code)));
  EXPECT_THAT(home_contents(machine.home), testing::Not(HasSubstr(code)));
}

TEST(Activate, ASecondActivationReplacesTheConfiguration) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;
  ASSERT_EQ(machine.activate(server.url(), server.issue_activation_code()).exit_status, 0);
  std::string first = machine.config()["computerId"];

  ProcessOutcome again = machine.activate(server.url(), server.issue_activation_code());
  ASSERT_EQ(again.exit_status, 0) << again.err;
  std::string second = machine.config()["computerId"];
  EXPECT_NE(first, second);
  EXPECT_EQ(again.out, second + "\n");
}

TEST(Activate, FailuresLeaveTheConfigurationUntouched) {
  DevServer server;
  ASSERT_TRUE(server.started());

  struct Case {
    std::string name;
    nlohmann::json fault;  // null: none
    std::string code;      // empty: a fresh valid code
    std::string message_start;
  };
  const std::vector<Case> cases{
      {"unknown code", nullptr, "no-such-code", "invalid_activation_code: "},
      {"success without computer_id", {{"kind", "respond"}, {"endpoint", "activate"}, {"status", 200},
                                       {"body", {{"credential", "c"}}}},
       "", "invalid activation response: missing field `computer_id`"},
      {"success that is not JSON", {{"kind", "respond"}, {"endpoint", "activate"}, {"status", 201},
                                    {"raw_body", "<html>"}},
       "", "invalid activation response: "},
      {"server error", {{"kind", "respond"}, {"endpoint", "activate"}, {"status", 503}}, "", ""},
      {"error page that is not JSON", {{"kind", "respond"}, {"endpoint", "activate"}, {"status", 501},
                                       {"content_type", "text/html"}, {"raw_body", "<html><body>Not Implemented</body></html>"}},
       "", "HTTP 501 Not Implemented\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    server.clear_faults();
    if (!c.fault.is_null()) server.add_fault(c.fault);
    std::string code = c.code.empty() ? server.issue_activation_code() : c.code;
    ProcessOutcome outcome = machine.activate(server.url(), code);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, StartsWith(c.message_start));
    EXPECT_THAT(outcome.err, testing::EndsWith("\n"));
    EXPECT_THAT(outcome.err, testing::Not(HasSubstr(code)));
    EXPECT_FALSE(machine.has_config());
  }

  // The address rules of every command; nothing is sent for a refused one.
  Machine machine;
  const std::string port = std::to_string(server.port());
  server.op("DELETE", "/operator/requests");
  const std::vector<std::pair<std::string, std::string>> refused{
      {"ftp://127.0.0.1", "only https addresses are allowed (http for loopback addresses)"},
      {"http://vorn.example", "http is only allowed for loopback addresses; use https"},
      {"http://user:secret@127.0.0.1:" + port, "the address must not carry a user name or password"},
      {server.url() + "/?tenant=1", "the address must not carry a query or fragment"},
      {server.url() + "#top", "the address must not carry a query or fragment"},
  };
  for (const auto& [address, reason] : refused) {
    ProcessOutcome outcome = machine.activate(address, "c");
    EXPECT_EQ(outcome.exit_status, 1) << address;
    EXPECT_EQ(outcome.err, "invalid server URL: " + reason + "\n") << address;
    EXPECT_THAT(outcome.err, testing::Not(HasSubstr("secret")));
  }
  EXPECT_TRUE(server.requests().empty());
  ProcessOutcome unreachable = machine.activate("http://127.0.0.1:1", "c");
  EXPECT_EQ(unreachable.exit_status, 1);
  EXPECT_THAT(unreachable.err, StartsWith("Computer transport failure: "));
  EXPECT_FALSE(machine.has_config());
}

TEST(Activate, AHomeInUseFailsBeforeContactingTheServer) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;
  auto held = computer::Ownership::acquire(machine.home);
  ASSERT_TRUE(held) << held.error().message();

  ProcessOutcome outcome = machine.activate(server.url(), server.issue_activation_code());
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.err, "Computer is already running for this configuration\n");
  EXPECT_TRUE(server.requests("activate").empty());
  EXPECT_FALSE(machine.has_config());
}

TEST(Activate, AnEnvironmentReportThatNeverAnswersDoesNotFailIt) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Machine machine;
  server.add_fault({{"kind", "delay"}, {"endpoint", "environment"}, {"delay_ms", 60000}, {"times", 0}});

  ProcessOutcome outcome = machine.activate(server.url(), server.issue_activation_code());
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, machine.config()["computerId"].get<std::string>() + "\n");

  server.clear_faults();
  server.add_fault({{"kind", "respond"}, {"endpoint", "environment"}, {"status", 500}, {"times", 0}});
  Machine other;
  ProcessOutcome refused = other.activate(server.url(), server.issue_activation_code());
  EXPECT_EQ(refused.exit_status, 0) << refused.err;
  EXPECT_TRUE(other.has_config());
}

}  // namespace
