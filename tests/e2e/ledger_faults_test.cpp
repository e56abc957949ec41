// The execution ledger under a full disk and I/O errors: the real tavik-link
// serves one invocation with the fault shim failing the N-th write, flush,
// rename or directory flush in its ledger directory, swept over every step
// of the invocation's life. The outcome is never lost, never settled as
// uncertain, and the tool never runs twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"
#include "support/file_state.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;

struct Step {
  const char* op;     // TAVIK_FAULT_OP
  int after_calls;    // TAVIK_FAULT_AFTER_CALLS: the calls that succeed first
  const char* error;  // TAVIK_FAULT_ERRNO
};

void PrintTo(const Step& step, std::ostream* out) {
  *out << step.op << " #" << step.after_calls + 1 << " " << step.error;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class LedgerFaults : public testing::TestWithParam<Step> {};

TEST_P(LedgerFaults, AnOutcomeSurvivesAFailedStepAndTheToolRunsOnce) {
  const Step& step = GetParam();
  DevServer server;
  ASSERT_TRUE(server.started());
  EnrolledHome home{server};
  const std::string report = home.dir / "faults.log";
  test_support::write_file(home.user_home + "/log.txt", "start\n");

  std::vector<std::string> environment{"HOME=" + home.user_home, "HOSTNAME=test-mac", "TAVIK_COMPUTER_NO_TRAY=1",
                                       std::string("LD_PRELOAD=") + TAVIK_FAULT_SHIM,
                                       std::string("TAVIK_FAULT_OP=") + step.op,
                                       "TAVIK_FAULT_PATH=" + home.home + "/executions/",
                                       std::string("TAVIK_FAULT_ERRNO=") + step.error,
                                       "TAVIK_FAULT_AFTER_CALLS=" + std::to_string(step.after_calls),
                                       "TAVIK_FAULT_TIMES=1", "TAVIK_FAULT_REPORT=" + report};
  auto faulty = std::make_unique<test_support::BackgroundProcess>(
      test_support::ProcessRequest{TAVIK_LINK_BIN, {"run", "--home", home.home}, environment, {}}, home.dir.path());
  ASSERT_TRUE(faulty->wait_for_err("computer " + home.computer_id + " is serving ")) << faulty->err();

  server.enqueue_event(home.computer_id,
                       invocation(home, "append", "computer.Directory.apply_patch", home.user_home,
                                  {{"patch", "*** Begin Patch\n*** Update File: log.txt\n@@\n+ran\n*** End Patch"}}));
  json kept = test_support::wait_for_settlements(server, {"append"});
  faulty->signal(SIGTERM);
  auto ended = faulty->wait();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  ASSERT_TRUE(kept.contains("append")) << ended.err;
  EXPECT_EQ(kept["append"]["body"]["outcome"]["status"], "completed") << kept.dump();

  // Whatever the failed step left behind, a restart without faults settles
  // nothing else and leaves the ledger empty.
  auto again = test_support::serve(home);
  ASSERT_TRUE(again->wait_for_err("computer " + home.computer_id + " is serving ")) << again->err();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!test_support::entry_names_with_suffix(home.home + "/executions", ".json").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait().exit_status, 0);
  EXPECT_TRUE(test_support::entry_names_with_suffix(home.home + "/executions", ".json").empty());

  json after = server.settlements();
  EXPECT_EQ(after["append"]["body"]["outcome"]["status"], "completed");
  EXPECT_EQ(count_of(test_support::read_file(home.user_home + "/log.txt"), "ran\n"), 1u);
  // The shim did fail that step.
  EXPECT_NE(test_support::read_file(report).find(std::string(step.op) + " "), std::string::npos);
}

// One invocation's life in the ledger: its receipt written running, written
// completed, then moved into recorded/ once the server recorded it; each
// write is a temporary written, flushed, renamed, and its directory flushed.
INSTANTIATE_TEST_SUITE_P(EveryStep, LedgerFaults,
                         testing::Values(Step{"write", 0, "ENOSPC"}, Step{"write", 1, "EIO"},
                                         Step{"flush", 0, "EIO"}, Step{"flush", 1, "ENOSPC"},
                                         Step{"rename", 0, "ENOSPC"}, Step{"rename", 1, "EIO"},
                                         Step{"rename", 2, "EIO"}, Step{"dirflush", 0, "EIO"},
                                         Step{"dirflush", 1, "EIO"}, Step{"dirflush", 2, "EIO"},
                                         Step{"dirflush", 3, "EIO"}),
                         [](const testing::TestParamInfo<Step>& info) {
                           return std::string(info.param.op) + "_" + std::to_string(info.param.after_calls + 1) +
                                  "_" + info.param.error;
                         });

}  // namespace
