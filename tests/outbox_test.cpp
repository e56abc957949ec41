// Tests of the three outboxes against a real dev server (or a scripted local
// server where answers must be held back), with a real tool facade over a
// temporary ledger. The outboxes run on an io_context of their own thread;
// the test thread polls what the server and the ledger saw, with deadlines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "protocol.h"
#include "runtime/management_queue.h"
#include "runtime/outbox.h"
#include "shutdown.h"
#include "support/devserver.h"
#include "support/http_test_server.h"
#include "support/test_support.h"
#include "sync/notify.h"
#include "tools/command_runner.h"
#include "tools/computer_tools.h"
#include "tools/error.h"
#include "tools/payload.h"

namespace {

namespace asio = boost::asio;
namespace outbox = computer::runtime::outbox;
namespace ledger_ns = computer::tools::execution_ledger;
using computer::Shutdown;
using computer::http_client::ComputerHttpClient;
using computer::tools::ComputerTools;
using computer::tools::ToolExecutionPayload;
using ledger_ns::ReceiptState;
using nlohmann::json;
using std::chrono::milliseconds;
using test_support::DevServer;

constexpr std::chrono::seconds kGuard{30};

// Polls `condition` until it holds; false when the guard passed first.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds guard = kGuard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Standard error redirected into a file while the object lives, so that the
// outboxes' failure lines can be read back.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(saved_, 0);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The captured lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> found;
    std::string text = test_support::read_file(path_);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line is complete only with its line feed
      std::string line = text.substr(start, end - start);
      if (line.starts_with(prefix)) found.push_back(line);
      start = end + 1;
    }
    return found;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// An io_context running on a thread of its own until the object goes.
class IoThread {
 public:
  struct Task {
    std::atomic<bool> done{false};
    std::exception_ptr error;
  };

  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<Task> start(asio::awaitable<void> work) {
    auto task = std::make_shared<Task>();
    asio::co_spawn(io_, std::move(work), [task](std::exception_ptr error) {
      task->error = error;
      task->done = true;
    });
    return task;
  }

  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

asio::awaitable<void> no_wait(milliseconds) { co_return; }

ComputerHttpClient client_of(const std::string& url, const std::string& credential) {
  auto client = ComputerHttpClient::create(url, credential);
  EXPECT_TRUE(client.has_value());
  client->set_retry_sleep(no_wait);
  return *client;
}

// Invocation ids in the order the ledger pages them.
std::string invocation_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

ToolExecutionPayload payload_of(const std::string& id) {
  json source{{"invocationId", id},
              {"toolName", "computer.Directory.read_file"},
              {"threadId", "thread-1"},
              {"arguments", {{"path", "a.txt"}}}};
  auto parsed = ToolExecutionPayload::parse(source);
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

// Runs an invocation through the ledger to a pending settlement; its body.
json settle_invocation(ComputerTools& tools, const std::string& id) {
  ToolExecutionPayload payload = payload_of(id);
  auto begun = tools.begin(payload);
  EXPECT_TRUE(begun.has_value());
  auto body = tools.settle(payload, computer::tools::error::completed_outcome(json{{"value", id}}));
  EXPECT_TRUE(body.has_value());
  return body ? *body : json();
}

std::optional<ledger_ns::Receipt> receipt_of(ComputerTools& tools, const std::string& id) {
  auto locked = tools.ledger();
  if (!locked) return std::nullopt;
  auto found = (*locked)->receipts().find(id);
  if (found == (*locked)->receipts().end()) return std::nullopt;
  return found->second;
}

std::size_t receipt_count(ComputerTools& tools) {
  auto locked = tools.ledger();
  return locked ? (*locked)->receipts().size() : 0;
}

// How often each invocation was posted, by the recorded settlement requests.
std::map<std::string, int> posts_by_invocation(const json& requests) {
  std::map<std::string, int> counts;
  for (const json& request : requests) ++counts[request["json"]["invocation_id"].get<std::string>()];
  return counts;
}

// ------------------------------------------------------------ settlements

class SettlementOutboxTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    identity_ = server_.add_computer();
    computer::tools::ComputerToolsOptions options;
    options.state_directory = temp_ / "executions";
    // The back-off is measured on a clock the test moves.
    options.monotonic_clock = [monotonic = monotonic_] { return monotonic->load(); };
    auto tools = ComputerTools::open(std::move(options));
    ASSERT_TRUE(tools.has_value()) << tools.error().message;
    tools_ = *tools;
  }

  void TearDown() override { stop(); }

  void start() {
    task_ = io_.start(outbox::settlements(client_of(server_.url(), identity_.credential), tools_, signal_,
                                          shutdown_.subscribe()));
  }

  void stop() {
    shutdown_.request();
    if (task_) {
      EXPECT_TRUE(eventually([&] { return task_->done.load(); })) << "the settlement outbox did not end";
    }
  }

  void advance_clock(milliseconds by) { monotonic_->store(monotonic_->load() + by); }

  bool receipt_gone(const std::string& id) { return !receipt_of(*tools_, id); }

  json settlement_requests() { return server_.requests("settlements"); }

  test_support::TempDir temp_;
  DevServer server_;
  StderrCapture stderr_{temp_ / "stderr.txt"};
  devserver::Identity identity_;
  std::shared_ptr<std::atomic<ledger_ns::Instant>> monotonic_ =
      std::make_shared<std::atomic<ledger_ns::Instant>>(ledger_ns::MonotonicClock::now());
  std::shared_ptr<ComputerTools> tools_;
  std::shared_ptr<computer::sync::Notify> signal_ = std::make_shared<computer::sync::Notify>();
  Shutdown shutdown_;
  IoThread io_;  // last: stops before what its tasks use goes
  std::shared_ptr<IoThread::Task> task_;
};

TEST_F(SettlementOutboxTest, SettledInvocationIsPostedOnceAndRemovedWhenRecorded) {
  start();
  // The empty ledger is scanned and nothing is posted; then a settle and its
  // signal bring the one settlement out.
  const std::string id = invocation_id(1);
  json body = settle_invocation(*tools_, id);
  signal_->notify_one();

  ASSERT_TRUE(eventually([&] { return receipt_gone(id); }));
  json requests = settlement_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["json"], body);
  EXPECT_EQ(requests[0]["status"], 200);
  EXPECT_EQ(tools_->pending_count(), 0u);
  EXPECT_TRUE(stderr_.lines("computer").empty());
}

TEST_F(SettlementOutboxTest, ReceiptOnlyAnswerMarksTheUploadUntilRecovery) {
  server_.op("POST", "/operator/settings", {{"settlements_recorded", false}});
  const std::string first = invocation_id(1);
  settle_invocation(*tools_, first);
  start();

  auto acknowledged = [&](const std::string& id) {
    auto receipt = receipt_of(*tools_, id);
    return receipt && receipt->state == ReceiptState::UploadAcknowledged;
  };
  ASSERT_TRUE(eventually([&] { return acknowledged(first); }));

  // Later scans pass it by: a second invocation goes out and is marked too,
  // while the first was posted once.
  const std::string second = invocation_id(2);
  settle_invocation(*tools_, second);
  signal_->notify_one();
  ASSERT_TRUE(eventually([&] { return acknowledged(second); }));
  EXPECT_EQ(posts_by_invocation(settlement_requests()), (std::map<std::string, int>{{first, 1}, {second, 1}}));

  // Recovery (as at a restart) makes both pending again; now recorded, they go.
  server_.op("POST", "/operator/settings", {{"settlements_recorded", true}});
  ASSERT_TRUE(tools_->recover_outbox().has_value());
  signal_->notify_one();
  ASSERT_TRUE(eventually([&] { return receipt_count(*tools_) == 0; }));
  EXPECT_EQ(posts_by_invocation(settlement_requests()), (std::map<std::string, int>{{first, 2}, {second, 2}}));
  EXPECT_TRUE(stderr_.lines("computer").empty());
}

TEST_F(SettlementOutboxTest, FailedUploadIsLoggedAndRetriedAfterTheLedgersBackOff) {
  struct Case {
    const char* name;
    std::vector<json> faults;
    std::string debug;  // the failure line's debug text
  };
  const Case cases[] = {
      {"no receipt",
       {{{"kind", "respond"}, {"endpoint", "settlements"}, {"status", 200}, {"body", {{"accepted", true}}}}},
       R"(ToolError { code: "execution_failed", message: "settlement response has no receipt" })"},
      {"final rejection",
       {{{"kind", "respond"},
         {"endpoint", "settlements"},
         {"status", 409},
         {"body", {{"error", {{"code", "conflict"}, {"message", "busy"}, {"retryable", false}}}}}}},
       R"(Rejected { status: 409, code: "conflict", message: "busy" })"},
      {"rejected five times",
       {{{"kind", "reject-settlements"}, {"times", 5}}},
       R"(Retryable { status: 200, code: "result_conflict", message: "Vorn rejected the result and asked for another attempt" })"},
  };
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failing = invocation_id(++n * 10);
    for (const json& fault : c.faults) server_.add_fault(fault);
    settle_invocation(*tools_, failing);
    signal_->notify_one();

    const std::string line = "computer could not settle invocation " + failing + ": " + c.debug;
    ASSERT_TRUE(eventually([&] {
      auto receipt = receipt_of(*tools_, failing);
      return receipt && receipt->upload_attempts == 1 && stderr_.lines(line).size() == 1;
    })) << test_support::read_file(temp_ / "stderr.txt");
    auto receipt = receipt_of(*tools_, failing);
    EXPECT_EQ(receipt->state, ReceiptState::ExecutionCompleted);
    EXPECT_TRUE(receipt->next_upload.has_value());

    // While its back-off lasts, scans pass it by: another invocation goes
    // out and the failed one is not posted again.
    const std::string other = invocation_id(n * 10 + 1);
    settle_invocation(*tools_, other);
    signal_->notify_one();
    ASSERT_TRUE(eventually([&] { return receipt_gone(other); }));
    EXPECT_TRUE(receipt_of(*tools_, failing).has_value());

    // Once the back-off has passed it goes out again and is recorded.
    std::size_t posted_before = posts_by_invocation(settlement_requests())[failing];
    advance_clock(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return receipt_gone(failing); }));
    EXPECT_EQ(posts_by_invocation(settlement_requests())[failing], posted_before + 1);
    EXPECT_EQ(stderr_.lines(line).size(), 1u);
  }
}

TEST_F(SettlementOutboxTest, ScanFailureIsLoggedAndScannedAgainASecondLater) {
  // A holder that fails while it holds the ledger leaves it poisoned.
  try {
    auto locked = tools_->ledger();
    ASSERT_TRUE(locked.has_value());
    throw std::runtime_error("failed while holding the ledger");
  } catch (const std::runtime_error&) {
  }
  start();
  const std::string line =
      R"(computer could not scan settlement outbox: ToolError { code: "execution_failed", message: "execution ledger is poisoned" })";
  // Without a signal the next attempt comes a second later.
  EXPECT_TRUE(eventually([&] { return stderr_.lines(line).size() >= 2; }));
  EXPECT_TRUE(settlement_requests().empty());
}

TEST_F(SettlementOutboxTest, ShutdownWhileAnUploadWaitsLeavesTheReceiptUnchanged) {
  server_.add_fault({{"kind", "delay"}, {"endpoint", "settlements"}, {"delay_ms", 60000}});
  const std::string id = invocation_id(1);
  settle_invocation(*tools_, id);
  start();
  server_.wait_for_requests("settlements", 1);

  shutdown_.request();
  ASSERT_TRUE(eventually([&] { return task_->done.load(); }));
  EXPECT_FALSE(task_->error);
  auto receipt = receipt_of(*tools_, id);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->state, ReceiptState::ExecutionCompleted);
  EXPECT_EQ(receipt->upload_attempts, 0u);
  EXPECT_FALSE(receipt->next_upload.has_value());
  EXPECT_TRUE(stderr_.lines("computer").empty());
}

// ------------------------------------------------------------ upload limit

TEST(SettlementOutboxLimit, AtMostFourUploadsAtOnceAndNeverTwoOfOneInvocation) {
  test_support::TempDir temp;
  // Every answer is held until released, so uploads pile up as far as the
  // outbox lets them; each one in flight holds a connection of its own.
  test_support::HttpTestServer server([](const test_support::ServedRequest&) {
    test_support::Reply reply = test_support::json_reply(200, R"({"receipt":"r-1","recorded":true})");
    reply.hold = true;
    return reply;
  });
  computer::tools::ComputerToolsOptions options;
  options.state_directory = temp / "executions";
  auto opened = ComputerTools::open(std::move(options));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<ComputerTools> tools = *opened;
  settle_invocation(*tools, invocation_id(1));
  settle_invocation(*tools, invocation_id(2));

  auto signal = std::make_shared<computer::sync::Notify>();
  Shutdown shutdown;
  auto io = std::make_unique<IoThread>();
  auto task = io->start(outbox::settlements(client_of(server.url(), "secret"), tools, signal, shutdown.subscribe()));
  ASSERT_TRUE(server.wait_for_requests(2));

  // With room left the outbox keeps scanning from the first receipt; the
  // scan that finds the third passes over the two in flight.
  settle_invocation(*tools, invocation_id(3));
  signal->notify_one();
  ASSERT_TRUE(server.wait_for_requests(3));
  EXPECT_EQ(server.requests().size(), 3u);

  // Eight more: only one of them finds a free slot.
  for (int n = 4; n <= 11; ++n) settle_invocation(*tools, invocation_id(n));
  signal->notify_one();
  ASSERT_TRUE(server.wait_for_requests(4));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections_accepted(), 4u);

  server.release();
  ASSERT_TRUE(eventually([&] { return receipt_count(*tools) == 0; }));
  std::map<std::string, int> posts;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1/computer/settlements");
    ++posts[json::parse(request.body)["invocation_id"].get<std::string>()];
  }
  EXPECT_EQ(posts.size(), 11u);
  for (const auto& [id, count] : posts) EXPECT_EQ(count, 1) << id;
  // Later uploads reused the four connections: never more than four at once.
  EXPECT_EQ(server.connections_accepted(), 4u);

  shutdown.request();
  EXPECT_TRUE(eventually([&] { return task->done.load(); }));
  io.reset();
}

// ------------------------------------------------------------ management

computer::protocol::ManagementResult management_result(const std::string& request_id) {
  return computer::protocol::ManagementResult{
      .request_id = request_id,
      .operation = "file-stat",
      .outcome = computer::protocol::completed(json{{"exists", false}}),
      .completed_at = "2024-01-01T00:00:00.000Z",
  };
}

class ManagementOutboxTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    identity_ = server_.add_computer();
  }

  test_support::TempDir temp_;
  DevServer server_;
  StderrCapture stderr_{temp_ / "stderr.txt"};
  devserver::Identity identity_;
  Shutdown shutdown_;
};

TEST_F(ManagementOutboxTest, FailedResultIsLoggedOnceAndDroppedAndTheOutboxEndsWithTheQueue) {
  // The first result fails every attempt of its post; the second is taken.
  server_.add_fault({{"kind", "respond"}, {"endpoint", "management-result"}, {"status", 503}, {"times", 5}});
  auto queue = computer::runtime::ManagementQueue::make(computer::runtime::kManagementQueueCapacity);
  auto failing = management_result("request-1");
  auto taken = management_result("request-2");
  const json taken_body = json::parse(taken.to_json().dump());
  ASSERT_EQ(queue.sender.try_send(failing), computer::runtime::ManagementQueue::TrySend::Sent);
  ASSERT_EQ(queue.sender.try_send(taken), computer::runtime::ManagementQueue::TrySend::Sent);
  queue.sender.close();

  IoThread io;
  auto task = io.start(outbox::management(client_of(server_.url(), identity_.credential), queue.receiver,
                                          shutdown_.subscribe()));
  // It ends by itself: the queue is closed and now empty.
  ASSERT_TRUE(eventually([&] { return task->done.load(); }));
  EXPECT_FALSE(task->error);

  json requests = server_.requests("management-result");
  ASSERT_EQ(requests.size(), 6u);  // five attempts of the first post, one of the second
  EXPECT_EQ(requests[0]["json"]["requestId"], "request-1");
  EXPECT_EQ(requests[4]["json"]["requestId"], "request-1");
  EXPECT_EQ(requests[5]["json"], taken_body);
  json kept = server_.op("GET", "/operator/management-results");
  EXPECT_EQ(kept.dump().find("request-1"), std::string::npos) << kept.dump();

  auto lines = stderr_.lines("computer management result was not accepted: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "computer management result was not accepted: Retryable { status: 503, code: "
                      "\"injected_fault\", message: \"fault injected by the operator\" }");
}

TEST_F(ManagementOutboxTest, ShutdownEndsTheWaitForResults) {
  auto queue = computer::runtime::ManagementQueue::make(computer::runtime::kManagementQueueCapacity);
  IoThread io;
  auto task = io.start(outbox::management(client_of(server_.url(), identity_.credential), queue.receiver,
                                          shutdown_.subscribe()));
  shutdown_.request();
  ASSERT_TRUE(eventually([&] { return task->done.load(); }));
  EXPECT_FALSE(task->error);
  EXPECT_TRUE(server_.requests("management-result").empty());
}

// ------------------------------------------------------------ command states

computer::protocol::EnvironmentReport environment_report() {
  return computer::protocol::EnvironmentReport{
      .revision = 1,
      .os = "macos",
      .execution_kind = "local",
      .shell = "/bin/zsh",
      .path_style = "posix",
      .home_directory = "/Users/someone",
  };
}

class CommandStateOutboxTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    identity_ = server_.add_computer();
    auto runner = computer::tools::CommandRunner::initialize(temp_ / "commands");
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    runner_ = *runner;
  }

  std::vector<std::string> endpoints_posted() {
    std::vector<std::string> endpoints;
    for (const json& request : server_.requests()) {
      std::string endpoint = request["endpoint"];
      if (endpoint == "environment" || endpoint.starts_with("command-")) endpoints.push_back(endpoint);
    }
    return endpoints;
  }

  test_support::TempDir temp_;
  DevServer server_;
  devserver::Identity identity_;
  std::shared_ptr<computer::tools::CommandRunner> runner_;
  Shutdown shutdown_;
};

TEST_F(CommandStateOutboxTest, EnvironmentAndRecoveryAreRepostedEachPassUntilAcceptedOnce) {
  // Each refused report goes out again on the next pass; once accepted it
  // never does, which shows in the passes where only the other one is posted.
  struct Case {
    const char* name;
    int environment_refusals;
    int recovery_refusals;
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"environment accepted last", 3, 1,
       {"environment", "command-recovery", "environment", "command-recovery", "environment", "environment"}},
      {"recovery accepted last", 1, 3,
       {"environment", "command-recovery", "environment", "command-recovery", "command-recovery",
        "command-recovery"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.op("DELETE", "/operator/requests");
    server_.add_fault(
        {{"kind", "respond"}, {"endpoint", "environment"}, {"status", 400}, {"times", c.environment_refusals}});
    server_.add_fault(
        {{"kind", "respond"}, {"endpoint", "command-recovery"}, {"status", 400}, {"times", c.recovery_refusals}});
    Shutdown shutdown;
    IoThread io;
    auto task = io.start(outbox::command_state_passes(client_of(server_.url(), identity_.credential), runner_,
                                                      environment_report(), shutdown.subscribe(), milliseconds(20)));
    server_.wait_for_requests("environment", static_cast<std::size_t>(c.environment_refusals) + 1);
    server_.wait_for_requests("command-recovery", static_cast<std::size_t>(c.recovery_refusals) + 1);
    shutdown.request();
    ASSERT_TRUE(eventually([&] { return task->done.load(); }));
    EXPECT_FALSE(task->error);
    EXPECT_EQ(endpoints_posted(), c.posted);
  }
  json environments = server_.op("GET", "/operator/environments");
  EXPECT_NE(environments.dump().find("/Users/someone"), std::string::npos) << environments.dump();
}

TEST_F(CommandStateOutboxTest, FirstPassReportsTheEnvironmentAndAnEmptyRecoveryBatch) {
  IoThread io;
  auto task = io.start(outbox::command_states(client_of(server_.url(), identity_.credential), runner_,
                                              environment_report(), shutdown_.subscribe()));
  json recoveries = server_.wait_for_requests("command-recovery", 1);
  // The stop ends the second-long wait before the next pass.
  shutdown_.request();
  ASSERT_TRUE(eventually([&] { return task->done.load(); }));
  EXPECT_FALSE(task->error);

  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0]["json"], json::parse(R"({"commands":[]})"));
  json environments = server_.requests("environment");
  ASSERT_EQ(environments.size(), 1u);
  EXPECT_EQ(environments[0]["body"], environment_report().to_json().dump());
  EXPECT_EQ(environments[0]["status"], 200);
}

TEST_F(CommandStateOutboxTest, ShutdownEndsAPostThatWaitsForTheServer) {
  server_.add_fault({{"kind", "delay"}, {"endpoint", "environment"}, {"delay_ms", 60000}});
  IoThread io;
  auto task = io.start(outbox::command_states(client_of(server_.url(), identity_.credential), runner_,
                                              environment_report(), shutdown_.subscribe()));
  server_.wait_for_requests("environment", 1);
  shutdown_.request();
  ASSERT_TRUE(eventually([&] { return task->done.load(); }));
  EXPECT_FALSE(task->error);
  EXPECT_EQ(endpoints_posted(), std::vector<std::string>{"environment"});
}

}  // namespace
