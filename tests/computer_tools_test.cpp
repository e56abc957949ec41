/*
 * Exercises ComputerTools, which admits tool invocations against an on-disk execution ledger so
 * that an invocation id runs at most once and its outcome is kept for upload. Each test opens the
 * tools over a fresh state directory with hand-driven wall and monotonic clocks. It then drives
 * begin, settle, acknowledge_upload, acknowledge, upload_failed, recover_outbox and pending_page,
 * checking the returned action, the receipt state read through ledger(), and pending_count.
 * Reopening the same directory stands for a restart, so some tests depend on state written by an
 * earlier instance. An id must be begun before it is settled.
 */
#include "tools/computer_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tools/execution_ledger.h"
#include "tools/payload.h"

namespace {

using computer::tools::ComputerTools;
using computer::tools::ComputerToolsOptions;
using computer::tools::InvocationAction;
using computer::tools::ToolExecutionPayload;
using nlohmann::json;
namespace action = computer::tools::action;
namespace ledger_ns = computer::tools::execution_ledger;
using ledger_ns::ReceiptState;

constexpr std::uint64_t kNow = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

// Clocks the test moves by hand.
struct Clocks {
  std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(kNow);
  std::shared_ptr<ledger_ns::Instant> monotonic =
      std::make_shared<ledger_ns::Instant>(ledger_ns::MonotonicClock::now());
};

class ComputerToolsTest : public testing::Test {
 protected:
  // Builds options that point at directory_ and the shared clocks, and returns null after
  // recording a failure if opening fails. Calling it again on the same directory reopens the
  // persisted ledger, which is how tests stand for a restart.
  std::shared_ptr<ComputerTools> open_tools() {
    ComputerToolsOptions options;
    options.state_directory = directory_;
    options.wall_clock = [wall = clocks_.wall] { return *wall; };
    options.monotonic_clock = [monotonic = clocks_.monotonic] { return *monotonic; };
    auto tools = ComputerTools::open(std::move(options));
    EXPECT_TRUE(tools.has_value()) << tools.error().message;
    return tools ? *tools : nullptr;
  }

  // Holds the ledger lock only for the lookup. at() throws when the id has no receipt, so this is
  // called only for ids the test has begun.
  ReceiptState state_of(ComputerTools& tools, const std::string& id) {
    auto locked = tools.ledger();
    EXPECT_TRUE(locked.has_value());
    return (*locked)->receipts().at(id).state;
  }

  // Counts receipts still held by the ledger, which is not the same as pending_count. Acknowledged
  // receipts are removed, while upload-acknowledged ones stay.
  std::size_t receipt_count(ComputerTools& tools) {
    auto locked = tools.ledger();
    return (*locked)->receipts().size();
  }

  test_support::TempDir temp_;
  // Declared after temp_, because members initialise in declaration order and the temporary
  // directory must exist before its path is joined.
  std::string directory_ = temp_ / "executions";
  Clocks clocks_;
};

// Builds a minimal valid read_file payload. json::update then replaces top-level keys with those
// in extra, so a test can add a deadline or app id, or swap the arguments to provoke a fingerprint
// conflict.
ToolExecutionPayload payload_of(const std::string& id, json extra = json::object()) {
  json source{{"invocationId", id},
              {"toolName", "computer.Directory.read_file"},
              {"threadId", "thread-1"},
              {"arguments", {{"path", "a.txt"}}}};
  source.update(extra);
  auto parsed = ToolExecutionPayload::parse(source);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  return *parsed;
}

json completed(const std::string& text) {
  return json{{"result", {{"value", text}}}, {"status", "completed"}};
}

// Returns the Settle body when begin chose Settle. Otherwise it records a failure naming the
// variant index and returns null JSON, which then also fails the caller's comparison.
json settle_body(const InvocationAction& result) {
  EXPECT_TRUE(std::holds_alternative<action::Settle>(result)) << "index " << result.index();
  if (auto* settle = std::get_if<action::Settle>(&result)) return settle->body;
  return nullptr;
}

// begin returns Execute only on first admission. A repeat while the invocation runs returns
// Running, and a repeat after settle returns Settle with the stored body instead of running the
// tool again.
TEST_F(ComputerToolsTest, BeginRunsOnceThenReturnsTheStoredOutcome) {
  auto tools = open_tools();
  ToolExecutionPayload payload = payload_of("inv-1");

  auto first = tools->begin(payload);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(std::holds_alternative<action::Execute>(*first));
  EXPECT_EQ(state_of(*tools, "inv-1"), ReceiptState::Running);
  // A receipt counts as pending from admission until it is acknowledged; settling leaves the count
  // unchanged, as the later check confirms.
  EXPECT_EQ(tools->pending_count(), 1u);

  auto second = tools->begin(payload);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<action::Running>(*second));

  auto settled = tools->settle(payload, completed("hello"));
  ASSERT_TRUE(settled.has_value()) << settled.error().message;
  // The settle body wraps the outcome with the invocation and thread ids. For this completed
  // outcome exit_code is null and termination is exited.
  EXPECT_EQ(settled->dump(),
            R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"result":{"value":"hello"},)"
            R"("status":"completed"},"termination":"exited","thread_id":"thread-1"})");
  EXPECT_EQ(state_of(*tools, "inv-1"), ReceiptState::ExecutionCompleted);

  auto third = tools->begin(payload);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(settle_body(*third), *settled);
  EXPECT_EQ(tools->pending_count(), 1u);

  // The outcome survives a restart.
  tools.reset();
  // The new instance over the same directory answers from the persisted receipt, not from memory.
  tools = open_tools();
  auto after_restart = tools->begin(payload);
  ASSERT_TRUE(after_restart.has_value());
  EXPECT_EQ(settle_body(*after_restart), *settled);
}

// Deadlines are compared with the injected wall clock, which reads kNow. An expired invocation is
// never executed; it is stored as an execution_uncertain settlement instead.
TEST_F(ComputerToolsTest, ExpiredInvocationIsSettledUncertainWithoutRunning) {
  auto tools = open_tools();
  struct Case {
    const char* id;
    json deadline;
    bool expired;
  };
  // A deadline equal to now counts as expired, and the offset form names the same instant as kNow.
  // An unparseable deadline also counts as expired, and the snake_case deadline_at key is read.
  // When both forms are given, deadlineAt decides over a zero deadline_unix_ms.
  const Case cases[] = {
      {"unix-past", {{"deadline_unix_ms", kNow - 1}}, true},
      {"unix-now", {{"deadline_unix_ms", kNow}}, true},
      {"unix-future", {{"deadline_unix_ms", kNow + 1}}, false},
      {"at-future", {{"deadlineAt", "2024-01-01T00:00:00.001Z"}}, false},
      {"at-now", {{"deadlineAt", "2024-01-01T01:00:00+01:00"}}, true},
      {"at-unparseable", {{"deadline_at", "soon"}}, true},
      {"at-decides", {{"deadlineAt", "2030-01-01T00:00:00Z"}, {"deadline_unix_ms", 0}}, false},
  };
  for (const Case& c : cases) {
    auto result = tools->begin(payload_of(c.id, c.deadline));
    ASSERT_TRUE(result.has_value()) << c.id;
    if (!c.expired) {
      EXPECT_TRUE(std::holds_alternative<action::Execute>(*result)) << c.id;
      EXPECT_EQ(state_of(*tools, c.id), ReceiptState::Running) << c.id;
      continue;
    }
    json body = settle_body(*result);
    EXPECT_EQ(body["termination"], "execution_uncertain") << c.id;
    EXPECT_EQ(body["outcome"], (json{{"error", "Invocation expired before execution began"},
                                     {"status", "execution_uncertain"}}))
        << c.id;
    EXPECT_EQ(state_of(*tools, c.id), ReceiptState::ExecutionCompleted) << c.id;
  }
  // Every case leaves a pending receipt: running ones await settlement, and expired ones await
  // upload of their settlement.
  EXPECT_EQ(tools->pending_count(), std::size(cases));
}

// A receipt left Running by a closed instance is answered as Interrupted until recover_outbox
// settles it as uncertain. After that, begin returns the stored settlement.
TEST_F(ComputerToolsTest, InvocationRunningAtRestartIsInterruptedUntilRecovered) {
  ToolExecutionPayload payload = payload_of("inv-1");
  {
    auto tools = open_tools();
    ASSERT_TRUE(tools->begin(payload).has_value());
  }
  auto tools = open_tools();
  EXPECT_EQ(tools->pending_count(), 1u) << "the counter starts at the ledger's pending count";
  auto again = tools->begin(payload);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<action::Interrupted>(*again));

  // recover_outbox turns interrupted receipts into completed ones carrying the restart error, so
  // it must run before those invocations can be answered.
  ASSERT_TRUE(tools->recover_outbox().has_value());
  auto settled = tools->begin(payload);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settle_body(*settled)["outcome"],
            (json{{"error", "Computer restarted while the invocation was running"},
                  {"status", "execution_uncertain"}}));
}

// acknowledge_upload marks the settlement as delivered and drops it from the pending count. A
// redelivered begin moves it back to ExecutionCompleted and counts it again, so it is uploaded
// again.
TEST_F(ComputerToolsTest, AcknowledgedReceiptDeliveredAgainIsQueuedAgain) {
  auto tools = open_tools();
  ToolExecutionPayload payload = payload_of("inv-1");
  ASSERT_TRUE(tools->begin(payload).has_value());
  auto settled = tools->settle(payload, completed("x"));
  ASSERT_TRUE(settled.has_value());

  ASSERT_TRUE(tools->acknowledge_upload("inv-1").has_value());
  EXPECT_EQ(state_of(*tools, "inv-1"), ReceiptState::UploadAcknowledged);
  EXPECT_EQ(tools->pending_count(), 0u);

  auto again = tools->begin(payload);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(settle_body(*again), *settled);
  EXPECT_EQ(state_of(*tools, "inv-1"), ReceiptState::ExecutionCompleted);
  EXPECT_EQ(tools->pending_count(), 1u);

  ASSERT_TRUE(tools->acknowledge("inv-1").has_value());
  EXPECT_EQ(tools->pending_count(), 0u);
  EXPECT_EQ(receipt_count(*tools), 0u);
  // Acknowledging an id that has no receipt still succeeds.
  ASSERT_TRUE(tools->acknowledge("inv-1").has_value()) << "a second acknowledgement finds nothing";

  // Recorded, yet remembered: a later delivery posts the stored outcome
  // again instead of running the tool a second time.
  auto later = tools->begin(payload);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(settle_body(*later), *settled);
  EXPECT_EQ(tools->pending_count(), 1u);
}

// Both acknowledgements succeed but leave the Running receipt and the pending count untouched, so
// work still in progress is not dropped.
TEST_F(ComputerToolsTest, AcknowledgingARunningReceiptChangesNothing) {
  auto tools = open_tools();
  ASSERT_TRUE(tools->begin(payload_of("inv-1")).has_value());
  ASSERT_TRUE(tools->acknowledge_upload("inv-1").has_value());
  ASSERT_TRUE(tools->acknowledge("inv-1").has_value());
  EXPECT_EQ(state_of(*tools, "inv-1"), ReceiptState::Running);
  EXPECT_EQ(tools->pending_count(), 1u);
}

// Reusing an id with different arguments changes the request fingerprint and is refused. Ledger
// errors arrive as the same ToolError, and neither failure changes the pending count.
TEST_F(ComputerToolsTest, LedgerErrorsAreReturnedUnchanged) {
  auto tools = open_tools();
  ASSERT_TRUE(tools->begin(payload_of("inv-1")).has_value());

  auto conflict = tools->begin(payload_of("inv-1", {{"arguments", {{"path", "b.txt"}}}}));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(),
            computer::tools::ToolError::failed("conflicting invocation payload: inv-1"));

  auto unknown = tools->settle(payload_of("never-begun"), completed("x"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown invocation: never-begun");
  EXPECT_EQ(tools->pending_count(), 1u);
}

// Ids are admitted out of order to show that pending_page sorts by invocation id. The receipt
// e-running counts as pending but is never paged, because it has no settlement yet.
TEST_F(ComputerToolsTest, PendingPagePagesInIdOrderAndHonoursTheBackOff) {
  auto tools = open_tools();
  for (const char* id : {"c", "a", "d", "b"}) {
    ToolExecutionPayload payload = payload_of(id, {{"appId", "app-1"}});
    ASSERT_TRUE(tools->begin(payload).has_value());
    ASSERT_TRUE(tools->settle(payload, completed(id)).has_value());
  }
  ASSERT_TRUE(tools->begin(payload_of("e-running")).has_value());

  auto ids_of = [](const std::vector<computer::tools::RecoverySettlement>& page) {
    std::vector<std::string> ids;
    for (const auto& settlement : page) ids.push_back(settlement.invocation_id);
    return ids;
  };
  // A null cursor starts from the first id, and the limit of two cuts the page after b.
  auto first = tools->pending_page(std::nullopt, 2);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*first)[0].body["app_id"], "app-1");
  EXPECT_EQ((*first)[0].body["outcome"], completed("a"));

  // The cursor is exclusive: a page after b starts at c.
  auto rest = tools->pending_page("b", 10);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(ids_of(*rest), (std::vector<std::string>{"c", "d"})) << "running receipts wait";

  // upload_failed hides c until the monotonic clock has advanced by the back-off. The trace shows
  // that 99 ms is not enough and 100 ms is.
  ASSERT_TRUE(tools->upload_failed("c").has_value());
  EXPECT_EQ(ids_of(*tools->pending_page(std::nullopt, 10)),
            (std::vector<std::string>{"a", "b", "d"}));
  *clocks_.monotonic += std::chrono::milliseconds(99);
  EXPECT_EQ(tools->pending_page(std::nullopt, 10)->size(), 3u);
  *clocks_.monotonic += std::chrono::milliseconds(1);
  EXPECT_EQ(ids_of(*tools->pending_page(std::nullopt, 10)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  // Five is the four settled receipts plus the running one.
  EXPECT_EQ(tools->pending_count(), 5u) << "an upload failure changes no count";
}

// The receipt is written straight to disk with a valid tool_name but a request naming an unknown
// tool. Opening succeeds, and the parse error surfaces only when pending_page rebuilds the payload
// from the stored request.
TEST_F(ComputerToolsTest, PendingPageFailsWhenAStoredRequestNoLongerParses) {
  ASSERT_TRUE(ledger_ns::create_private_directory(directory_).has_value());
  ledger_ns::Receipt receipt;
  receipt.invocation_id = "inv-1";
  receipt.tool_name = "computer.Directory.read_file";
  receipt.request = json{{"invocationId", "inv-1"}, {"toolName", "computer.Directory.gone"},
                         {"threadId", "t"}};
  // The fingerprint is taken from the stored request itself, so the only thing wrong with the
  // receipt is the tool name.
  receipt.fingerprint = ledger_ns::fingerprint(receipt.request);
  receipt.state = ReceiptState::ExecutionCompleted;
  receipt.result = completed("x");
  ASSERT_TRUE(ledger_ns::ExecutionLedger::persist(directory_, receipt).has_value());

  auto tools = open_tools();
  auto page = tools->pending_page(std::nullopt, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message, "unknown tool: computer.Directory.gone");
}

TEST_F(ComputerToolsTest, PendingPageRebuildsThePayloadThatWasAdmitted) {
  // The tool payload arrives inside the event envelope and itself has a
  // member named "payload": its stored request must read back as itself, not
  // as that inner member.
  const json event{{"type", "computer.tool.execute"},
                   {"payload",
                    {{"invocationId", "inv-1"},
                     {"toolName", "computer.Directory.write_file"},
                     {"threadId", "thread-1"},
                     {"payload", {{"kind", "inner"}}},
                     {"arguments", {{"path", "a.txt"}, {"content", "x"}}}}}};
  // parse accepts the whole event envelope and takes the tool payload from its outer payload
  // member.
  auto payload = ToolExecutionPayload::parse(event);
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  auto tools = open_tools();
  ASSERT_TRUE(tools->begin(*payload).has_value());
  auto settled = tools->settle(*payload, completed("done"));
  ASSERT_TRUE(settled.has_value());

  auto page = tools->pending_page(std::nullopt, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].body, *settled);
}

// One recover_outbox call must settle all 150 running receipts and keep the outcomes of the
// upload-acknowledged ones.
TEST_F(ComputerToolsTest, RecoverOutboxSettlesEveryReceiptInBatches) {
  constexpr int kRunning = 150;
  {
    auto tools = open_tools();
    for (int i = 0; i < kRunning; ++i) {
      ASSERT_TRUE(tools->begin(payload_of("run-" + std::to_string(i))).has_value());
    }
    // Two receipts the server took but never recorded keep their outcome.
    for (const char* id : {"acked-1", "acked-2"}) {
      ToolExecutionPayload payload = payload_of(id);
      ASSERT_TRUE(tools->begin(payload).has_value());
      ASSERT_TRUE(tools->settle(payload, completed(id)).has_value());
      ASSERT_TRUE(tools->acknowledge_upload(id).has_value());
    }
    // Upload-acknowledged receipts are not pending, so only the 150 running ones count before the
    // restart.
    EXPECT_EQ(tools->pending_count(), std::size_t{kRunning});
  }

  auto tools = open_tools();
  ASSERT_TRUE(tools->recover_outbox().has_value());
  // After recovery, the two upload-acknowledged receipts count again alongside the 150 settled
  // ones, giving 152.
  EXPECT_EQ(tools->pending_count(), std::size_t{kRunning + 2});

  auto page = tools->pending_page(std::nullopt, 1000);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->size(), std::size_t{kRunning + 2});
  const json restarted{{"error", "Computer restarted while the invocation was running"},
                       {"status", "execution_uncertain"}};
  for (const auto& settlement : *page) {
    if (settlement.invocation_id.starts_with("acked-")) {
      EXPECT_EQ(settlement.body["outcome"], completed(settlement.invocation_id));
    } else {
      EXPECT_EQ(settlement.body["outcome"], restarted) << settlement.invocation_id;
      EXPECT_EQ(settlement.body["termination"], "execution_uncertain");
    }
  }
  // Recovery is written down: a second process finds every receipt completed.
  tools.reset();
  tools = open_tools();
  auto locked = tools->ledger();
  // The lock is held through the loop. Every persisted receipt must be completed, and none may
  // remain in the interrupted set.
  for (const auto& [id, receipt] : (*locked)->receipts()) {
    EXPECT_EQ(receipt.state, ReceiptState::ExecutionCompleted) << id;
  }
  EXPECT_TRUE((*locked)->interrupted().empty());
}

// Recovery carries on past a receipt whose rewrite fails. That receipt stays Running and out of
// pending pages until a later pending_page call manages to write it.
TEST_F(ComputerToolsTest, RecoveryThatCannotWriteOneReceiptSettlesTheOthersAndWritesItLater) {
  {
    auto tools = open_tools();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(tools->begin(payload_of(id)).has_value());
  }
  // A directory where b's temporary file must go makes its rewrite fail.
  std::string blocker = directory_ + "/" + ledger_ns::receipt_file_name("b");
  // The last four characters of b's receipt file name are replaced with this process id and .tmp,
  // giving the temporary path the rewrite is expected to use. A directory at that path makes
  // creating the file fail.
  blocker.replace(blocker.size() - 4, 4, std::to_string(::getpid()) + ".tmp");
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);

  auto tools = open_tools();
  ASSERT_TRUE(tools->recover_outbox().has_value());
  // All three count as pending, including b, whose settlement exists only in memory.
  EXPECT_EQ(tools->pending_count(), 3u);
  // b's outcome is held in memory, not delivered before it is on disk.
  auto page = tools->pending_page(std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> due;
  for (const auto& settlement : *page) due.push_back(settlement.invocation_id);
  EXPECT_EQ(due, (std::vector<std::string>{"a", "c"}));
  // Until its settlement is written, b still answers as running.
  EXPECT_TRUE(std::holds_alternative<action::Running>(*tools->begin(payload_of("b"))));

  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  *clocks_.monotonic += std::chrono::seconds(1);
  page = tools->pending_page(std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 3u);
  // Index 1 is b in id order, now carrying the uncertain outcome.
  EXPECT_EQ((*page)[1].body["outcome"]["status"], "execution_uncertain");
}

// An exception thrown while ledger() is held marks the ledger poisoned. Every later operation then
// fails with that error instead of reading state a holder may have left half changed.
TEST_F(ComputerToolsTest, AHolderThatFailsPoisonsTheLedger) {
  auto tools = open_tools();
  try {
    auto locked = tools->ledger();
    ASSERT_TRUE(locked.has_value());
    throw std::runtime_error("failed while holding the ledger");
  } catch (const std::runtime_error&) {
  }
  auto begun = tools->begin(payload_of("inv-1"));
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error(), computer::tools::ToolError::failed("execution ledger is poisoned"));
  EXPECT_FALSE(tools->recover_outbox().has_value());
  EXPECT_FALSE(tools->pending_page(std::nullopt, 1).has_value());
}

// Four threads each begin and settle ten invocations and acknowledge the even-numbered ones. That
// is 40 in total with 20 acknowledged, so exactly 20 must remain both pending and stored; a race
// in the counter updates would break the count.
TEST_F(ComputerToolsTest, ConcurrentInvocationsKeepTheCounterExact) {
  auto tools = open_tools();
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Capturing tools by reference holds because every thread is joined before the test returns.
    // An ASSERT failure here only returns from the lambda.
    threads.emplace_back([&tools, t] {
      for (int i = 0; i < kEach; ++i) {
        ToolExecutionPayload payload = payload_of(std::to_string(t) + "-" + std::to_string(i));
        auto begun = tools->begin(payload);
        ASSERT_TRUE(begun.has_value());
        ASSERT_TRUE(tools->settle(payload, completed("x")).has_value());
        // Half are recorded by the server at once.
        if (i % 2 == 0) {
          ASSERT_TRUE(tools->acknowledge(payload.invocation_id).has_value());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tools->pending_count(), std::size_t{kThreads * kEach / 2});
  EXPECT_EQ(receipt_count(*tools), std::size_t{kThreads * kEach / 2});
}

}  // namespace
