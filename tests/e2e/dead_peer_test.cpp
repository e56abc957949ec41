// A server that vanishes without closing the connection: the real tavik-link
// serving against a real tavik-devserver in a network namespace of their
// own, where a firewall rule then drops every packet of the server's port.
// TCP keepalive must fail the event stream, and the lease is reopened once
// packets flow again. Needs root, iproute2 and iptables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kIptables = "/usr/sbin/iptables";

test_support::ProcessOutcome run(const char* program, std::vector<std::string> arguments) {
  return test_support::run_process({program, std::move(arguments), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, {}});
}

// The rules that drop every packet to or from `port` on the loopback device.
std::vector<std::vector<std::string>> drop_rules(std::uint16_t port) {
  std::vector<std::vector<std::string>> rules;
  for (const char* side : {"--sport", "--dport"}) {
    rules.push_back({"INPUT", "-i", "lo", "-p", "tcp", side, std::to_string(port), "-j", "DROP"});
  }
  return rules;
}

// Adds ("-A") or deletes ("-D") the rules; true when every call succeeded.
bool change_rules(const char* how, std::uint16_t port, std::string* error = nullptr) {
  for (auto rule : drop_rules(port)) {
    rule.insert(rule.begin(), how);
    auto outcome = run(kIptables, rule);
    if (outcome.exit_status != 0) {
      if (error) *error = outcome.err;
      return false;
    }
  }
  return true;
}

// Polls `condition` until it holds; false after the guard, which only stops a hang.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(DeadPeer, AServerThatVanishesFailsTheStreamAndTheLeaseIsReopened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and firewall rules";
  for (const char* tool : {kIp, kIptables}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing (packages iproute2, iptables)";
  }
  // This thread, and every process it starts, moves to a namespace of its own.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
  if (auto up = run(kIp, {"link", "set", "lo", "up"}); up.exit_status != 0) {
    GTEST_SKIP() << "cannot bring the loopback device up: " << up.err;
  }
  std::string refused;
  if (!change_rules("-A", 1, &refused) || !change_rules("-D", 1, &refused)) {
    GTEST_SKIP() << "iptables cannot filter in this kernel: " << refused;
  }

  DevServer server;
  ASSERT_TRUE(server.started());
  EnrolledHome home(server);
  test_support::write_file(home.user_home + "/data.txt", "x\n");
  auto process = test_support::serve(home);
  ASSERT_TRUE(process->wait_for_err("computer " + home.computer_id + " is serving ")) << process->err();
  auto lease = [&] { return server.op("GET", "/operator/events?computer_id=" + home.computer_id)["computers"][0]["lease"]; };
  ASSERT_TRUE(eventually([&] { return lease()["open"] == true; }, std::chrono::seconds(30)));

  // From now on the server neither answers nor closes anything.
  std::string error;
  ASSERT_TRUE(change_rules("-A", server.port(), &error)) << error;
  auto vanished = std::chrono::steady_clock::now();
  bool failed = process->wait_for_err("computer event stream failed: ", std::chrono::seconds(120));
  auto noticed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - vanished);
  ASSERT_TRUE(change_rules("-D", server.port(), &error)) << error;
  ASSERT_TRUE(failed) << process->err();
  RecordProperty("noticed_after_s", std::to_string(noticed.count()));

  // Back again: the lease is reopened and serves.
  EXPECT_TRUE(eventually([&] { return lease()["opened"] == 2 && lease()["open"] == true; }, std::chrono::seconds(90)))
      << lease().dump() << process->err();
  server.enqueue_event(home.computer_id, test_support::invocation(home, "after", "computer.Directory.read_file",
                                                                  home.user_home, {{"path", "data.txt"}}));
  EXPECT_TRUE(eventually([&] { return server.settlements().contains("after"); }, std::chrono::seconds(60)));

  process->signal(SIGTERM);
  auto outcome = process->wait();
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_THAT(outcome.err, testing::HasSubstr("computer event stream failed: Computer transport failure: "));
}

}  // namespace
