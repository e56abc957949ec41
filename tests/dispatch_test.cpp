#include "runtime/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking.h"
#include "management.h"
#include "support/io_driver.h"
#include "support/test_support.h"
#include "sync/semaphore.h"
#include "tools/command_runner.h"
#include "tools/computer_tools.h"
#include "tools/execution_ledger.h"
#include "unique_fd.h"

namespace {

using computer::Shutdown;
using computer::UniqueFd;
using computer::protocol::ManagementResult;
using computer::runtime::Dispatch;
using computer::runtime::DispatchContext;
using computer::runtime::ManagementQueue;
using computer::runtime::ManagementReceiver;
using computer::runtime::ManagementSender;
using computer::tools::ComputerTools;
using computer::tools::ToolExecutionPayload;
using nlohmann::json;
namespace asio = boost::asio;

constexpr const char* kComputerId = "computer-1";
constexpr const char* kReadFile = "computer.Directory.read_file";
constexpr const char* kCollect = "computer.Command.collect";

// Standard error redirected to a file while the object lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(saved_.valid() && file.valid());
    ::dup2(file.get(), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
  }
  std::string text() const { return test_support::read_file(path_); }

 private:
  std::string path_;
  UniqueFd saved_;
};

// Both permits of the file-job gateway, so that every task waits in its
// first blocking job until they are released.
struct HeldFileJobs {
  HeldFileJobs() {
    for (int i = 0; i < 2; ++i) {
      auto permit = computer::blocking::FILE_JOBS.try_acquire();
      EXPECT_TRUE(permit.has_value()) << "a file job is still running";
      if (permit) permits.push_back(std::move(*permit));
    }
  }
  void release() { permits.clear(); }
  std::vector<computer::sync::Semaphore::Permit> permits;
};

json owner() {
  return {{"appId", "app-1"}, {"subjectId", "subject-1"}, {"threadId", "thread-1"}, {"agentId", "thread-1"}};
}

json receiver(const std::string& type, const std::string& path) {
  return {{"type", type}, {"state", {{"computerId", kComputerId}, {"path", path}}}};
}

// The payload of a tool invocation; command tools get a trusted owner.
json invocation(const std::string& id, const std::string& tool, json arguments) {
  json payload{{"invocationId", id}, {"toolName", tool}, {"threadId", "thread-1"}, {"arguments", std::move(arguments)}};
  if (tool == kCollect) {
    payload["commandOwner"] = owner();
    payload["appId"] = "app-1";
  }
  return payload;
}

json tool_event(json payload) { return {{"type", "computer.tool.execute"}, {"payload", std::move(payload)}}; }

json management_event(const std::string& request_id, const std::string& operation) {
  return {{"type", "computer.management.request"},
          {"payload", {{"requestId", request_id}, {"operation", operation}, {"workingDirectory", "/"}}}};
}

json stop_event(const std::string& request_id) {
  return {{"type", "computer.command.stop"},
          {"payload",
           {{"request_id", request_id}, {"command_id", "command-1"}, {"owner", owner()}, {"reason", "user_requested"}}}};
}

class DispatchTest : public testing::Test {
 protected:
  DispatchTest() { start(); }

  // Opens the ledger in the home and builds the dispatch over it (again).
  void start() {
    dispatch_.reset();
    computer::tools::ComputerToolsOptions options;
    options.state_directory = ledger_dir_;
    auto opened = ComputerTools::open(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    tools_ = *opened;
    auto queue = ManagementQueue::make(computer::runtime::kManagementQueueCapacity);
    results_.emplace(queue.receiver);
    auto runner = computer::tools::CommandRunner::initialize(temp_ / "commands");
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    DispatchContext context{kComputerId,
                            tools_,
                            *runner,
                            management_,
                            queue.sender,
                            signal_,
                            shutdown_.subscribe()};
    test_sender_.emplace(std::move(queue.sender));
    dispatch_ = std::make_unique<Dispatch>(io_.get_executor(), std::move(context));
  }

  ~DispatchTest() override {
    // Every test leaves its tasks finished; a hang guard ends a broken one.
    shutdown_.request();
    EXPECT_TRUE(run_until([&] { return !dispatch_->has_tasks(); }));
  }

  // Runs the scheduler, completing finished tasks as the main loop does,
  // until `done` holds.
  template <typename Predicate>
  bool run_until(Predicate done) {
    return test_support::run_until(io_, [&] {
      complete_finished();
      return done();
    });
  }
  void complete_finished() {
    while (auto finished = dispatch_->try_next_finished()) dispatch_->complete(*finished);
  }
  bool finish_all() { return run_until([&] { return !dispatch_->has_tasks(); }); }

  json result_of(const std::string& invocation_id) {
    auto locked = tools_->ledger();
    EXPECT_TRUE(locked.has_value());
    const auto& receipts = (*locked)->receipts();
    auto found = receipts.find(invocation_id);
    if (found == receipts.end() || !found->second.result) return nullptr;
    return *found->second.result;
  }

  // Takes every record now in the management result queue.
  std::vector<ManagementResult> take_results() {
    std::vector<ManagementResult> taken;
    std::size_t count = results_->size();
    auto receiving = test_support::spawn_recorded(io_, [&, count]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        std::optional<ManagementResult> next = co_await results_->receive();
        if (next) taken.push_back(std::move(*next));
      }
    });
    EXPECT_TRUE(run_until([&] { return receiving->done; }));
    return taken;
  }

  // Whether the settlement signal holds a notification (which this takes).
  bool signalled() {
    auto waiting = test_support::spawn_recorded(io_, [signal = signal_]() -> asio::awaitable<void> {
      co_await signal->notified();
    });
    test_support::run_ready(io_);
    bool was_signalled = waiting->done;
    if (!was_signalled) {
      signal_->notify_one();  // lets the waiter end
      test_support::run_ready(io_);
    }
    return was_signalled;
  }

  test_support::TempDir temp_;
  std::string work_dir_ = temp_.path();
  std::string ledger_dir_ = temp_ / "executions";
  asio::io_context io_;
  std::shared_ptr<ComputerTools> tools_;
  std::shared_ptr<computer::management::ManagementDispatcher> management_ =
      computer::management::ManagementDispatcher::create();
  std::shared_ptr<computer::sync::Notify> signal_ = std::make_shared<computer::sync::Notify>();
  Shutdown shutdown_;
  std::optional<ManagementReceiver> results_;
  std::optional<ManagementSender> test_sender_;  // lets tests fill the queue
  std::unique_ptr<Dispatch> dispatch_;
};


TEST_F(DispatchTest, OrdinaryInvocationsQueueBehindEightAndOverflowIsRefused) {
  HeldFileJobs held;
  auto read = [&](int i) {
    return tool_event(invocation("read-" + std::to_string(i), kReadFile,
                                 {{"self", receiver("computer.Directory", work_dir_)}, {"args", {{"path", "a.txt"}}}}));
  };
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(dispatch_->admit(read(i)));
  EXPECT_EQ(dispatch_->running(0), 8u);
  EXPECT_EQ(dispatch_->queued(0), 1u);

  for (int i = 9; i < 40; ++i) ASSERT_TRUE(dispatch_->admit(read(i)));
  EXPECT_EQ(dispatch_->queued(0), 32u);
  EXPECT_FALSE(dispatch_->admit(read(40)));
  EXPECT_FALSE(dispatch_->in_flight("read-40"));

  // Another class has room of its own.
  json collect = invocation("collect-1", kCollect,
                            {{"self", receiver("computer.Command", work_dir_)}, {"args", json::object()}});
  EXPECT_TRUE(dispatch_->admit(tool_event(collect)));
  EXPECT_EQ(dispatch_->running(1), 1u);

  // A second delivery of running or queued work is consumed without effect.
  EXPECT_TRUE(dispatch_->admit(read(3)));
  EXPECT_TRUE(dispatch_->admit(read(35)));
  EXPECT_EQ(dispatch_->running(0), 8u);
  EXPECT_EQ(dispatch_->queued(0), 32u);

  held.release();
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(dispatch_->running(0), 0u);
  EXPECT_FALSE(dispatch_->in_flight("read-3"));
  auto locked = tools_->ledger();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ((*locked)->receipts().size(), 41u);  // 40 reads and the collect, once each
}

TEST_F(DispatchTest, ReadFileRunsEndToEnd) {
  test_support::write_file(temp_ / "a.txt", "hello\n");
  json payload = invocation("read-1", kReadFile,
                            {{"self", receiver("computer.Directory", work_dir_)}, {"args", {{"path", "a.txt"}}}});
  ASSERT_TRUE(dispatch_->admit(tool_event(payload)));
  EXPECT_TRUE(dispatch_->in_flight("read-1"));
  ASSERT_TRUE(finish_all());

  json expected{{"result", {{"value", "hello\n"}}}, {"status", "completed"}};
  EXPECT_EQ(result_of("read-1"), expected);
  EXPECT_TRUE(signalled());
  EXPECT_FALSE(dispatch_->in_flight("read-1"));

  // A redelivery after the end answers from the ledger: nothing runs again.
  test_support::write_file(temp_ / "a.txt", "changed\n");
  ASSERT_TRUE(dispatch_->admit(tool_event(payload)));
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(result_of("read-1"), expected);
  EXPECT_TRUE(signalled());
}

TEST_F(DispatchTest, LedgerRefusalIsReportedAndStillSignals) {
  json first = invocation("read-1", kReadFile, nullptr);
  ASSERT_TRUE(dispatch_->admit(tool_event(first)));
  ASSERT_TRUE(finish_all());
  ASSERT_TRUE(signalled());
  json stored = result_of("read-1");

  // The same id with other content: the ledger refuses it, nothing runs.
  json second = invocation("read-1", kReadFile, {{"other", true}});
  StderrCapture capture(temp_ / "stderr.txt");
  ASSERT_TRUE(dispatch_->admit(tool_event(second)));
  ASSERT_TRUE(finish_all());
  EXPECT_EQ(capture.text(), "computer invocation read-1 failed: conflicting invocation payload: read-1\n");
  EXPECT_TRUE(signalled());
  EXPECT_EQ(result_of("read-1"), stored);
}

TEST_F(DispatchTest, ManyPendingReceiptsRefuseToolsButNotManagement) {
  // A previous process left 512 settlements the server has not taken yet.
  namespace ledger = computer::tools::execution_ledger;
  for (int i = 0; i < 512; ++i) {
    ledger::Receipt receipt;
    receipt.request = invocation("pending-" + std::to_string(i), kReadFile, nullptr);
    receipt.fingerprint = ledger::fingerprint(receipt.request);
    receipt.invocation_id = receipt.request["invocationId"];
    receipt.tool_name = kReadFile;
    receipt.state = ledger::ReceiptState::ExecutionCompleted;
    receipt.result = json{{"error", "gone"}, {"status", "error"}};
    auto text = ledger::encode(receipt);
    ASSERT_TRUE(text.has_value());
    test_support::write_file(ledger_dir_ + "/" + ledger::receipt_file_name(receipt.invocation_id), *text);
  }
  start();
  ASSERT_EQ(tools_->pending_count(), 512u);

  json payload = invocation("read-1", kReadFile, nullptr);
  EXPECT_FALSE(dispatch_->admit(tool_event(payload)));
  EXPECT_FALSE(dispatch_->in_flight("read-1"));
  EXPECT_TRUE(dispatch_->admit(management_event("request-1", "files-list")));
  EXPECT_EQ(dispatch_->running(2), 1u);
}

struct EventCase {
  const char* name;
  json data;
  bool tool;  // admitted as a tool invocation
  std::string line;
};

TEST_F(DispatchTest, EventsAreSortedByTypeAndKind) {
  json valid = invocation("id", kReadFile, nullptr);
  const std::vector<EventCase> cases = {
      {"type without kind", {{"type", "computer.tool.execute"}, {"payload", valid}}, true, ""},
      {"kind without type", {{"kind", "tool_execution"}, {"payload", valid}}, true, ""},
      {"unknown type, tool kind", {{"type", "computer.other"}, {"kind", "tool_execution"}, {"payload", valid}}, true, ""},
      {"neither", {{"payload", valid}}, false, "computer received an event it does not serve\n"},
      {"not an object", json("computer.tool.execute"), false, "computer received an event it does not serve\n"},
      {"unparsable invocation",
       {{"type", "computer.tool.execute"}, {"payload", {{"invocationId", "x"}}}},
       false,
       "computer received an unusable invocation: the event carries no toolName\n"},
      {"management without payload",
       {{"type", "computer.management.request"}},
       false,
       "computer received an unusable management event\n"},
      {"stop with empty payload",
       {{"type", "computer.command.stop"}, {"payload", json::object()}},
       false,
       "computer received an unusable stop event\n"},
      {"stop-owner with a number",
       {{"type", "computer.command.stop_owner"}, {"payload", 5}},
       false,
       "computer received an unusable stop-owner event\n"},
      {"transfer with an unknown key",
       {{"type", "computer.command.transfer"}, {"payload", {{"request_id", "r"}, {"extra", 1}}}},
       false,
       "computer received an unusable transfer event\n"},
  };
  int number = 0;
  for (const auto& event : cases) {
    SCOPED_TRACE(event.name);
    json data = event.data;
    std::string id = "tool-" + std::to_string(number++);
    if (data.is_object() && data.contains("payload") && data["payload"] == valid) data["payload"]["invocationId"] = id;
    StderrCapture capture(temp_ / "stderr.txt");
    EXPECT_TRUE(dispatch_->admit(data));
    EXPECT_EQ(dispatch_->in_flight(id), event.tool);
    EXPECT_EQ(capture.text(), event.line);
  }
  EXPECT_EQ(dispatch_->queued(2) + dispatch_->running(2) + dispatch_->running(3), 0u);
  ASSERT_TRUE(finish_all());
}

struct ReceiverCase {
  const char* tool;
  json arguments;
  std::string error;
};

TEST_F(DispatchTest, ReceiverCheckFailuresSettleAsFailed) {
  auto with_state = [&](json state) {
    return json{{"self", {{"type", "computer.Directory"}, {"state", std::move(state)}}}, {"args", json::object()}};
  };
  const json good = receiver("computer.Directory", work_dir_);
  const std::vector<ReceiverCase> cases = {
      {kReadFile, "text", "arguments must be an object"},
      {kReadFile, json::object(), "receiver must be an object"},
      {kReadFile, {{"self", {{"type", "computer.Directory"}}}, {"args", json::object()}}, "receiver state must be an object"},
      {kReadFile, {{"self", good}}, "args must be an object"},
      {kReadFile, {{"self", receiver("computer.Command", work_dir_)}, {"args", json::object()}},
       "receiver type must be computer.Directory"},
      {kReadFile, {{"self", {{"state", good["state"]}}}, {"args", json::object()}},
       "receiver type must be computer.Directory"},
      {kCollect, {{"self", good}, {"args", json::object()}}, "receiver type must be computer.Command"},
      {kReadFile, with_state({{"computerId", "computer-2"}, {"path", work_dir_}}), "receiver computer binding mismatch"},
      {kReadFile, with_state({{"path", work_dir_}}), "receiver computer binding mismatch"},
      {kReadFile, with_state({{"computerId", kComputerId}, {"path", "relative/dir"}}), "receiver path must be absolute"},
      {kReadFile, with_state({{"computerId", kComputerId}, {"path", 7}}), "receiver path must be absolute"},
      {kReadFile, with_state({{"computerId", kComputerId}, {"path", ""}}), "receiver path must be absolute"},
      {kReadFile, with_state({{"computerId", kComputerId}, {"path", std::string("/tmp/a\0b", 8)}}),
       "path must be nonempty and contain no NUL"},
      {kReadFile, {{"self", good}, {"args", {{"path", ""}}}}, "path must be nonempty and contain no NUL"},
  };
  StderrCapture capture(temp_ / "stderr.txt");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(dispatch_->admit(tool_event(invocation("case-" + std::to_string(i), cases[i].tool, cases[i].arguments))));
  }
  ASSERT_TRUE(finish_all());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    EXPECT_EQ(result_of("case-" + std::to_string(i)), (json{{"error", cases[i].error}, {"status", "error"}}));
  }
  EXPECT_EQ(capture.text(), "");
}

TEST_F(DispatchTest, StoppingAnswersQueuedWorkWithoutRunningIt) {
  test_support::write_file(temp_ / "a.txt", "hello\n");
  {
    HeldFileJobs held;
    for (int i = 0; i < 9; ++i) {
      json payload = invocation("read-" + std::to_string(i), kReadFile,
                                {{"self", receiver("computer.Directory", work_dir_)}, {"args", {{"path", "a.txt"}}}});
      ASSERT_TRUE(dispatch_->admit(tool_event(payload)));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(dispatch_->admit(management_event("request-" + std::to_string(i), "files-list")));
    ASSERT_EQ(dispatch_->queued(0), 1u);
    ASSERT_EQ(dispatch_->queued(2), 1u);
    dispatch_->drive(true);  // no slot free yet: the queued items start as slots come free
  }
  ASSERT_TRUE(finish_all());

  json completed{{"result", {{"value", "hello\n"}}}, {"status", "completed"}};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(result_of("read-" + std::to_string(i)), completed);
  EXPECT_EQ(result_of("read-8"),
            (json{{"error", "Computer stopped before execution began"}, {"status", "execution_uncertain"}}));

  std::vector<ManagementResult> results = take_results();
  ASSERT_EQ(results.size(), 5u);
  for (const auto& result : results) {
    SCOPED_TRACE(result.request_id);
    EXPECT_EQ(result.operation, "files-list");
    if (result.request_id == "request-4") {
      EXPECT_EQ(result.outcome, computer::protocol::failed("management_failed", "Computer stopped"));
    } else {
      EXPECT_EQ(result.outcome["status"], "completed") << result.outcome.dump().substr(0, 300);
      EXPECT_EQ(result.outcome["result"]["directory"], "/");
    }
    EXPECT_FALSE(result.completed_at.empty());
  }
}

TEST_F(DispatchTest, SearchTicketsAreTakenAtAdmissionAndManagementQueueIsBounded) {
  // Tasks do not run before the scheduler does: 4 start, 16 wait, the rest are refused.
  int admitted = 0;
  for (int i = 0; i < 21; ++i) {
    std::string operation = i % 4 == 3 ? "files-list" : "files-search";
    if (dispatch_->admit(management_event("request-" + std::to_string(i), operation))) ++admitted;
  }
  EXPECT_EQ(admitted, 20);
  EXPECT_EQ(dispatch_->running(2), 4u);
  EXPECT_EQ(dispatch_->queued(2), 16u);
  EXPECT_EQ(management_->search_generation(), 15u);  // the refused 21st took no ticket
  ASSERT_TRUE(finish_all());
  take_results();
  // Only the exact operation name takes a ticket.
  ASSERT_TRUE(dispatch_->admit(management_event("request-x", "Files-Search")));
  EXPECT_EQ(management_->search_generation(), 15u);
}

TEST_F(DispatchTest, ManagementResultOnFullQueueIsDroppedWhenDispatchStops) {
  for (int i = 0; i < 32; ++i) {
    ManagementResult filler{"filler-" + std::to_string(i), "files-list", json::object(), "t"};
    ASSERT_EQ(test_sender_->try_send(filler), ManagementQueue::TrySend::Sent);
  }
  ASSERT_TRUE(dispatch_->admit(management_event("request-1", "files-list")));
  test_support::run_ready(io_);
  EXPECT_TRUE(dispatch_->has_tasks());
  EXPECT_FALSE(dispatch_->has_finished());  // waiting for room

  shutdown_.request();
  ASSERT_TRUE(finish_all());
  std::vector<ManagementResult> results = take_results();
  ASSERT_EQ(results.size(), 32u);
  for (const auto& result : results) EXPECT_TRUE(result.request_id.starts_with("filler-"));
}

TEST_F(DispatchTest, CommandRequestWaitsForRoomEvenWhenDispatchStops) {
  for (int i = 0; i < 32; ++i) {
    ManagementResult filler{"filler-" + std::to_string(i), "files-list", json::object(), "t"};
    ASSERT_EQ(test_sender_->try_send(filler), ManagementQueue::TrySend::Sent);
  }
  ASSERT_TRUE(dispatch_->admit(stop_event("stop-1")));
  EXPECT_EQ(dispatch_->running(3), 1u);
  shutdown_.request();
  test_support::run_ready(io_);
  EXPECT_FALSE(dispatch_->has_finished());  // still waiting for room

  // The outbox takes one record: the stop result gets its place.
  auto taking = test_support::spawn_recorded(io_, [&]() -> asio::awaitable<void> { co_await results_->receive(); });
  ASSERT_TRUE(run_until([&] { return taking->done && !dispatch_->has_tasks(); }));
  EXPECT_TRUE(signalled());
  std::vector<ManagementResult> results = take_results();
  ASSERT_EQ(results.size(), 32u);
  const ManagementResult& stop = results.back();
  EXPECT_EQ(stop.request_id, "stop-1");
  EXPECT_EQ(stop.operation, "command-stop");
  // The stop ran against the runner: the command id is not one it knows.
  EXPECT_EQ(stop.outcome, computer::protocol::failed("execution_failed", "invalid command identity"));
}

TEST_F(DispatchTest, PanickedTaskIsReportedAndItsSlotReleased) {
  ASSERT_TRUE(dispatch_->admit(management_event("request-1", "files-list")));
  ASSERT_TRUE(test_support::run_until(io_, [&] { return dispatch_->has_finished(); }));
  auto finished = dispatch_->try_next_finished();
  ASSERT_TRUE(finished.has_value());
  // Stand-in for a body that threw: the completion carries the exception.
  finished->result = std::unexpected(std::make_exception_ptr(std::runtime_error("boom")));
  StderrCapture capture(temp_ / "stderr.txt");
  dispatch_->complete(*finished);
  EXPECT_EQ(capture.text(), "computer execution task panicked: boom\n");
  EXPECT_EQ(dispatch_->running(2), 0u);
  take_results();
}

}  // namespace
