// Serving end to end: the real tavik-link (run, without tray) against a real
// tavik-devserver, with real files, signals and kills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"
#include "instance.h"
#include "tools/computer_tools.h"
#include "tools/payload.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;
using test_support::wait_for_settlements;
using test_support::ProcessOutcome;
using testing::HasSubstr;

class Serving : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()); }

  // Starts serving and waits for the announcement.
  std::unique_ptr<test_support::BackgroundProcess> start() {
    auto process = test_support::serve(home);
    EXPECT_TRUE(process->wait_for_err("computer " + home.computer_id + " is serving " + server.url() + "\n"))
        << process->err();
    return process;
  }

  ProcessOutcome stop(test_support::BackgroundProcess& process, int signal_number = SIGTERM) {
    process.signal(signal_number);
    return process.wait();
  }

  std::string work(const std::string& name) const { return home.user_home + "/" + name; }

  // server is declared before home, so it is built first; home{server} enrolls against it during
  // construction.
  DevServer server;
  EnrolledHome home{server};
};

TEST_F(Serving, RunsEachFileToolAndSettlesIt) {
  test_support::write_file(work("notes.txt"), "alpha\nbeta\n");
  test_support::write_file(work("read.txt"), "alpha\nbeta\n");  // the invocations run side by side
  test_support::write_file(work("AGENTS.md"), "# rules\n");
  auto process = start();

  const std::string dir = home.user_home;
  server.enqueue_event(home.computer_id,
                       invocation(home, "read-1", "computer.Directory.read_file", dir, {{"path", "read.txt"}}));
  server.enqueue_event(home.computer_id, invocation(home, "write-1", "computer.Directory.write_file", dir,
                                                    {{"path", "sub/new.txt"}, {"content", "fresh\n"}}));
  server.enqueue_event(home.computer_id,
                       invocation(home, "patch-1", "computer.Directory.apply_patch", dir,
                                  {{"patch", "*** Begin Patch\n*** Update File: notes.txt\n@@\n alpha\n-beta\n+gamma\n"
                                             "*** End Patch"}}));
  server.enqueue_event(home.computer_id,
                       invocation(home, "discover-1", "computer.Directory.agents_discover", dir, json::object()));
  server.enqueue_event(home.computer_id,
                       invocation(home, "bad-receiver", "computer.Directory.read_file", "relative/dir",
                                  {{"path", "notes.txt"}}));

  // bad-receiver gives a relative receiver directory. It is still settled, but as an error, not by
  // running the tool.
  json kept = wait_for_settlements(server, {"read-1", "write-1", "patch-1", "discover-1", "bad-receiver"});
  for (const char* id : {"read-1", "write-1", "patch-1", "discover-1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(kept.contains(id)) << kept.dump();
    const json& body = kept[id]["body"];
    EXPECT_EQ(body["invocation_id"], id);
    EXPECT_EQ(body["thread_id"], "thread-1");
    EXPECT_TRUE(body["exit_code"].is_null());
    EXPECT_EQ(body["termination"], "exited");
    EXPECT_EQ(body["outcome"]["status"], "completed") << body.dump();
    // Each invocation was settled in a single delivery.
    EXPECT_EQ(kept[id]["deliveries"], 1);
  }
  EXPECT_THAT(kept["read-1"]["body"]["outcome"].dump(), HasSubstr("beta"));
  EXPECT_EQ(test_support::read_file(work("sub/new.txt")), "fresh\n");
  EXPECT_EQ(test_support::read_file(work("notes.txt")), "alpha\ngamma\n");
  const json& refused = kept["bad-receiver"]["body"];
  EXPECT_EQ(refused["termination"], "error");
  EXPECT_EQ(refused["outcome"], json({{"error", "receiver path must be absolute"}, {"status", "error"}}));

  ProcessOutcome outcome = stop(*process);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // Serving writes nothing to stdout.
  EXPECT_EQ(outcome.out, "");
}

TEST_F(Serving, ARedeliveredInvocationIsSettledAgainFromTheLedgerWithoutRunningAgain) {
  // Settlements taken but not recorded keep their receipts in the ledger.
  server.op("POST", "/operator/settings", {{"settlements_recorded", false}});
  auto process = start();
  json event = invocation(home, "write-once", "computer.Directory.write_file", home.user_home,
                          {{"path", "once.txt"}, {"content", "first\n"}});
  server.enqueue_event(home.computer_id, event);
  json first = wait_for_settlements(server, {"write-once"});
  ASSERT_TRUE(first.contains("write-once"));

  test_support::write_file(work("once.txt"), "changed by the user\n");
  server.enqueue_event(home.computer_id, event);
  // The redelivered event is answered with a second settlement identical to the first. The file
  // still holds the user's edit, which shows the write did not run again.
  json posts = server.wait_for_requests("settlements", 2);
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[1]["json"], posts[0]["json"]);
  EXPECT_EQ(test_support::read_file(work("once.txt")), "changed by the user\n");
  EXPECT_EQ(stop(*process).exit_status, 0);
}

TEST_F(Serving, ARestartDoesNotRunWorkTheServerHasRecorded) {
  auto process = start();
  json write = invocation(home, "write-recorded", "computer.Directory.write_file", home.user_home,
                          {{"path", "kept.txt"}, {"content", "from the agent\n"}});
  server.enqueue_event(home.computer_id, write);
  ASSERT_TRUE(wait_for_settlements(server, {"write-recorded"}).contains("write-recorded"));
  EXPECT_EQ(stop(*process).exit_status, 0);

  // A later edit must survive the next start, whose fresh lease asks for every event.
  test_support::write_file(work("kept.txt"), "edited by the user\n");
  auto again = start();
  server.enqueue_event(home.computer_id, invocation(home, "marker", "computer.Directory.read_file", home.user_home,
                                                    {{"path", "kept.txt"}}));
  json kept = wait_for_settlements(server, {"marker"});
  ASSERT_TRUE(kept.contains("marker"));
  EXPECT_EQ(kept["marker"]["body"]["outcome"]["result"]["value"], "edited by the user\n");
  // The restart did not bring write-recorded back: it is still settled once, and the user's later
  // edit stays.
  EXPECT_EQ(kept["write-recorded"]["deliveries"], 1);
  EXPECT_EQ(test_support::read_file(work("kept.txt")), "edited by the user\n");
  EXPECT_EQ(stop(*again).exit_status, 0);
}

TEST_F(Serving, AnInvocationCutShortByAKillIsSettledAsUncertainAfterTheRestart) {
  // A process that recorded an invocation as running and died.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child records the invocation as begun in the tool state under executions, then kills
  // itself with SIGKILL, so no completion is ever written. If setup fails it exits with 3 instead,
  // which the parent's SIGKILL check turns into a test failure.
  if (child == 0) {
    computer::tools::ComputerToolsOptions options;
    options.state_directory = home.home + "/executions";
    auto tools = computer::tools::ComputerTools::open(options);
    json event = invocation(home, "cut-short", "computer.Directory.read_file", home.user_home, {{"path", "x"}});
    auto payload = computer::tools::ToolExecutionPayload::parse(event);
    if (!tools || !payload || !(*tools)->begin(*payload)) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The next Computer finds the begun invocation in its state and settles it as
  // execution_uncertain, without any new event.
  auto process = start();
  json kept = wait_for_settlements(server, {"cut-short"});
  ASSERT_TRUE(kept.contains("cut-short"));
  EXPECT_EQ(kept["cut-short"]["body"]["outcome"],
            json({{"error", "Computer restarted while the invocation was running"}, {"status", "execution_uncertain"}}));
  EXPECT_EQ(kept["cut-short"]["body"]["termination"], "execution_uncertain");
  EXPECT_EQ(stop(*process).exit_status, 0);
}

// The server takes its time with settlements, so the outcomes exist only on
// disk when the process ends; the next process delivers every one of them.
void expect_outcomes_survive(const DevServer& server, const EnrolledHome& home, int signal_number,
                             const std::function<std::unique_ptr<test_support::BackgroundProcess>()>& start) {
  // Every settlement upload is held by the server for 120 s, so the process ends while its uploads
  // are still in flight.
  server.add_fault({{"kind", "delay"}, {"endpoint", "settlements"}, {"delay_ms", 120000}, {"times", 0}});
  test_support::write_file(home.user_home + "/data.txt", "payload\n");
  auto process = start();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // Ids carry the signal number, for example SIGKILL (9) gives read-9-0 through read-9-5, so the
    // two tests using this helper never share ids.
    ids.push_back("read-" + std::to_string(signal_number) + "-" + std::to_string(i));
    server.enqueue_event(home.computer_id, invocation(home, ids.back(), "computer.Directory.read_file",
                                                      home.user_home, {{"path", "data.txt"}}));
  }
  server.wait_for_requests("settlements", 4);  // four uploads wait at the server
  process->signal(signal_number);
  ProcessOutcome ended = process->wait();
  // Only the orderly stop has a defined exit status; a killed process has none to check.
  if (signal_number == SIGTERM) {
    // An orderly stop does not wait for the server's answers.
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
  }
  // Faults are cleared before the restart, so the second process's uploads are accepted.
  server.clear_faults();

  auto again = start();
  json kept = wait_for_settlements(server, ids);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(kept.contains(id));
    const json& outcome = kept[id]["body"]["outcome"];
    // Under SIGKILL an invocation may not have finished running; only such a one may be settled as
    // uncertain.
    if (signal_number == SIGKILL && outcome["status"] != "completed") {
      // Killed while it ran: settled, as uncertain.
      EXPECT_EQ(outcome, json({{"error", "Computer restarted while the invocation was running"},
                               {"status", "execution_uncertain"}}));
    } else {
      EXPECT_EQ(outcome["status"], "completed");
    }
  }
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait().exit_status, 0);
}

TEST_F(Serving, OutcomesSurviveAKillBeforeTheServerTookThem) {
  expect_outcomes_survive(server, home, SIGKILL, [this] { return start(); });
}

TEST_F(Serving, OutcomesSurviveATerminationWhileTheirUploadsWait) {
  expect_outcomes_survive(server, home, SIGTERM, [this] { return start(); });
}

TEST_F(Serving, ASettlementTheServerFailsStaysAndIsDeliveredLater) {
  // More failures than one upload's five attempts.
  server.add_fault({{"kind", "respond"}, {"endpoint", "settlements"}, {"status", 503}, {"times", 7}});
  test_support::write_file(work("data.txt"), "payload\n");
  auto process = start();
  server.enqueue_event(home.computer_id, invocation(home, "later", "computer.Directory.read_file", home.user_home,
                                                    {{"path", "data.txt"}}));
  json kept = wait_for_settlements(server, {"later"});
  EXPECT_TRUE(kept.contains("later"));
  EXPECT_GE(server.requests("settlements").size(), 8u);
  ProcessOutcome outcome = stop(*process);
  EXPECT_EQ(outcome.exit_status, 0);
  // The Computer keeps serving after an upload gives up, and the failure shows on stderr when it
  // stops.
  EXPECT_THAT(outcome.err, HasSubstr("computer could not settle invocation later: "));
}

TEST_F(Serving, ARefusedLeaseEndsServingWithItsReason) {
  auto process = start();
  // After the lease is dropped, the next lease request is refused with 401. Serving then ends on
  // its own with exit 0, and stderr gives the reason.
  server.add_fault({{"kind", "refuse-lease"}, {"status", 401}});
  server.op("POST", "/operator/leases/drop", {{"computer_id", home.computer_id}});
  ProcessOutcome outcome = process->wait();
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("computer event stream closed\n"));
  EXPECT_THAT(outcome.err, HasSubstr("computer event lease refused: "));
}

TEST_F(Serving, ASecondServerOnTheSameHomeFailsAtOnce) {
  auto process = start();
  auto second = test_support::serve(home);
  ProcessOutcome outcome = second->wait();
  EXPECT_EQ(outcome.exit_status, 1);
  // The second start fails at once on the first one's claim on the home. The first still stops
  // cleanly on SIGINT.
  EXPECT_EQ(outcome.err, home.home + "/config.json: Computer is already running for this configuration\n");
  EXPECT_EQ(stop(*process, SIGINT).exit_status, 0);
}

TEST_F(Serving, AStartRefusedByTheServerFailsWithTheConfigurationPath) {
  server.add_fault({{"kind", "refuse-lease"}, {"status", 403}});
  auto process = test_support::serve(home);
  ProcessOutcome outcome = process->wait();
  EXPECT_EQ(outcome.exit_status, 1);
  // A lease refused at start is reported with the config path as the prefix.
  EXPECT_THAT(outcome.err, testing::StartsWith(home.home + "/config.json: "));
  // Nothing is left locked.
  EXPECT_TRUE(computer::Ownership::acquire(home.home).has_value());
}

}  // namespace
