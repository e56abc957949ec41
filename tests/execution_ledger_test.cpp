/*
 * Tests the on-disk execution ledger. Each invocation id gets a receipt file named by the SHA-256
 * of the id. The receipt moves through running, execution_completed and upload_acknowledged, and
 * moves to recorded/ once the server acknowledges the result. The tests drive an ExecutionLedger
 * through prepare, complete and the two acknowledgements, then compare both the in-memory receipts
 * and the exact file text. Opening a second ledger on the same directory stands for a restarted
 * process. An injected Clock lets the write-retry and upload back-off tests step time by hand, and
 * forked children check that reopening after a SIGKILL finds only whole receipts.
 */
#include "tools/execution_ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "sha256.h"
#include "support/file_state.h"
#include "support/forked_child.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using namespace computer::tools;
using namespace computer::tools::execution_ledger;
using namespace std::chrono_literals;

// The request is stored exactly as passed and need not match the payload's own fields. Conflict
// detection compares requests, as SameIdMustCarryTheSameRequest shows, so tests can vary the
// request alone under one id.
ToolExecutionPayload payload_for(const std::string& id, json request) {
  ToolExecutionPayload payload;
  payload.invocation_id = id;
  payload.tool_name = "computer.Directory.read_file";
  payload.thread_id = "thread-1";
  payload.request = std::move(request);
  return payload;
}

// The default request repeats the payload fields and adds arguments. Its encoded form in the first
// test shows that receipts write object keys in sorted order.
ToolExecutionPayload payload_for(const std::string& id) {
  return payload_for(id, json{{"invocationId", id},
                              {"toolName", "computer.Directory.read_file"},
                              {"threadId", "thread-1"},
                              {"arguments", {{"path", "notes.txt"}, {"limit", 10}}}});
}

// Encodes as {"result":{"content":"hello"},"status":"completed"}, as the lifecycle test's suffix
// check shows; most tests complete with it.
const json kOutcome = error::completed_outcome(json{{"content", "hello"}});

// The value, or a failure of the running test (an exception GoogleTest reports).
template <typename T>
T value_of(ToolResult<T> result) {
  // Folding code and message into one runtime_error makes GoogleTest show the failure as "CODE:
  // message" in the test report.
  if (!result) throw std::runtime_error(result.error().code + ": " + result.error().message);
  return std::move(*result);
}

// Tests that step time pass a lambda returning a local Instant; the rest pass an empty Clock on as
// is.
ExecutionLedger open_ledger(const std::string& directory, Clock clock = {}) {
  return value_of(ExecutionLedger::open(directory, std::move(clock)));
}

class ExecutionLedgerTest : public ::testing::Test {
 protected:
  // receipt_file_name gives the SHA-256 hex of the id plus ".json", as IdIsNeverUsedAsAPath
  // checks, so any id yields one flat name in dir_.
  std::string receipt_path(const std::string& id) const {
    return dir_ + "/" + receipt_file_name(id);
  }
  std::string receipt_text(const std::string& id) const {
    return test_support::read_file(receipt_path(id));
  }
  std::string recorded_path(const std::string& id) const {
    return dir_ + "/recorded/" + receipt_file_name(id);
  }
  // A directory where the receipt's temporary must go makes its writes fail
  // (EISDIR) until it is removed.
  std::string block_writes(const std::string& id) const {
    // This must match the ledger's own temporary name, digest.pid.tmp. The pid is this process's
    // because the ledger writes from this process. Once the directory holds that name, the
    // ledger's write of its temporary fails with EISDIR until the directory is removed.
    std::string temporary = dir_ + "/" + computer::sha256_hex(id) + "." + std::to_string(::getpid()) + ".tmp";
    // EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    return temporary;
  }

  test_support::TempDir temp_;
  // Two levels below the temporary root, so open must create both home and executions; the 0700
  // check applies to executions itself.
  std::string dir_ = temp_ / "home/executions";
};

TEST_F(ExecutionLedgerTest, ReceiptGoesThroughItsLifeCycleOnDisk) {
  ExecutionLedger ledger = open_ledger(dir_);
  // The ledger directory is private to the owner, and each receipt below is 0600.
  EXPECT_EQ(test_support::mode_of(dir_), 0700);
  ToolExecutionPayload payload = payload_for("inv-1");

  EXPECT_TRUE(std::holds_alternative<Fresh>(value_of(ledger.prepare(payload))));
  EXPECT_EQ(test_support::mode_of(receipt_path("inv-1")), 0600);
  const std::string print = fingerprint(payload.request);
  // The exact text: version 2 first, then fingerprint, id, tool and the request with sorted keys
  // and no spaces, then state last.
  EXPECT_EQ(
      receipt_text("inv-1"),
      R"({"version":2,"fingerprint":")" + print +
          R"(","invocationId":"inv-1","toolName":"computer.Directory.read_file","request":)"
          R"({"arguments":{"limit":10,"path":"notes.txt"},"invocationId":"inv-1",)"
          R"("threadId":"thread-1","toolName":"computer.Directory.read_file"},"state":"running"})");
  // A second delivery of an id still running is answered Running, so the tool is not executed
  // twice.
  EXPECT_TRUE(std::holds_alternative<Running>(value_of(ledger.prepare(payload))));
  // Counts here go 1 while running, 0 after the upload is acknowledged, and 1 again after a second
  // complete.
  EXPECT_EQ(ledger.pending_count(), 1u);

  // Acknowledgements of a running receipt change nothing.
  const std::string running_text = receipt_text("inv-1");
  EXPECT_TRUE(ledger.acknowledge_upload("inv-1").has_value());
  EXPECT_TRUE(ledger.acknowledge_result("inv-1").has_value());
  EXPECT_EQ(receipt_text("inv-1"), running_text);

  EXPECT_TRUE(ledger.complete("inv-1", kOutcome).has_value());
  EXPECT_TRUE(receipt_text("inv-1").ends_with(
      R"("state":"execution_completed","result":{"result":{"content":"hello"},"status":"completed"}})"));
  // Completed but not yet acknowledged: the caller gets the stored outcome, and
  // upload_acknowledged tells it the upload is still owed.
  auto completed = std::get<Completed>(value_of(ledger.prepare(payload)));
  EXPECT_EQ(completed.outcome, kOutcome);
  EXPECT_FALSE(completed.upload_acknowledged);

  EXPECT_TRUE(ledger.acknowledge_upload("inv-1").has_value());
  EXPECT_NE(receipt_text("inv-1").find(R"("state":"upload_acknowledged")"), std::string::npos);
  EXPECT_EQ(ledger.pending_count(), 0u);
  completed = std::get<Completed>(value_of(ledger.prepare(payload)));
  EXPECT_EQ(completed.outcome, kOutcome);
  EXPECT_TRUE(completed.upload_acknowledged);

  // Completing again puts it back in the outbox.
  EXPECT_TRUE(ledger.complete("inv-1", kOutcome).has_value());
  EXPECT_EQ(ledger.pending_count(), 1u);

  // Recorded by the server: the receipt leaves the ledger for recorded/, unchanged.
  const std::string completed_text = receipt_text("inv-1");
  // acknowledge_result moves the file byte for byte into recorded/, still saying
  // execution_completed, and drops it from receipts().
  EXPECT_TRUE(ledger.acknowledge_result("inv-1").has_value());
  EXPECT_FALSE(std::filesystem::exists(receipt_path("inv-1")));
  EXPECT_EQ(test_support::read_file(recorded_path("inv-1")), completed_text);
  EXPECT_TRUE(ledger.receipts().empty());
  // A repeated acknowledgement of an id that is no longer live succeeds rather than failing.
  EXPECT_TRUE(ledger.acknowledge_result("inv-1").has_value());  // nothing left to find
  EXPECT_EQ(ledger.pending_count(), 0u);
  // Only recorded/ remains, so no temporary file outlives a successful write.
  EXPECT_EQ(test_support::entry_names(dir_), std::set<std::string>{"recorded"});
}

TEST_F(ExecutionLedgerTest, RunningReceiptOfAnEarlierProcessIsInterrupted) {
  {
    ExecutionLedger first = open_ledger(dir_);
    ASSERT_TRUE(first.prepare(payload_for("cut-short")).has_value());
    ASSERT_TRUE(first.prepare(payload_for("finished")).has_value());
    ASSERT_TRUE(first.complete("finished", kOutcome).has_value());
  }
  ExecutionLedger ledger = open_ledger(dir_);
  // Only the receipt still running when the first ledger went away is interrupted; the completed
  // one loads as completed.
  EXPECT_EQ(ledger.interrupted(), std::set<std::string>{"cut-short"});
  EXPECT_TRUE(
      std::holds_alternative<Interrupted>(value_of(ledger.prepare(payload_for("cut-short")))));
  EXPECT_EQ(std::get<Completed>(value_of(ledger.prepare(payload_for("finished")))).outcome,
            kOutcome);
  EXPECT_EQ(ledger.receipts().at("finished").result, kOutcome);

  // Completing an interrupted receipt, here with an uncertain outcome, takes it out of
  // interrupted() and turns later deliveries into Completed.
  ASSERT_TRUE(ledger.complete("cut-short", error::uncertain_outcome("restarted")).has_value());
  EXPECT_TRUE(ledger.interrupted().empty());
  EXPECT_TRUE(
      std::holds_alternative<Completed>(value_of(ledger.prepare(payload_for("cut-short")))));
}

TEST_F(ExecutionLedgerTest, SameIdMustCarryTheSameRequest) {
  ExecutionLedger ledger = open_ledger(dir_);
  json request = json::parse(R"({"invocationId":"x","args":{"a":1,"b":[1,2]}})");
  ASSERT_TRUE(ledger.prepare(payload_for("x", request)).has_value());
  const std::string stored = receipt_text("x");

  // Key order and whitespace do not change the fingerprint, so this delivery is the same request
  // and is answered Running.
  json reordered = json::parse(R"({ "args" : { "b" : [1, 2], "a" : 1 }, "invocationId" : "x" })");
  EXPECT_TRUE(
      std::holds_alternative<Running>(value_of(ledger.prepare(payload_for("x", reordered)))));

  // Each of these differs in value: 1 against 1.0, array order, and an added null member. Each is
  // refused as a conflict.
  for (const char* different : {R"({"invocationId":"x","args":{"a":1.0,"b":[1,2]}})",
                                R"({"invocationId":"x","args":{"a":1,"b":[2,1]}})",
                                R"({"invocationId":"x","args":{"a":1,"b":[1,2],"c":null}})"}) {
    auto conflict = ledger.prepare(payload_for("x", json::parse(different)));
    ASSERT_FALSE(conflict.has_value()) << different;
    EXPECT_EQ(conflict.error(), ToolError::failed("conflicting invocation payload: x"));
  }
  // Refused prepares touch neither the file nor the request kept in memory.
  EXPECT_EQ(receipt_text("x"), stored);
  EXPECT_EQ(ledger.receipts().at("x").request, request);
}

TEST_F(ExecutionLedgerTest, IdIsNeverUsedAsAPath) {
  ExecutionLedger ledger = open_ledger(dir_);
  const std::vector<std::string> ids = {"../../escape", "a/b/c", "..", "/abs",
                                        std::string("nul\0id", 6)};
  for (const std::string& id : ids) {
    ASSERT_TRUE(ledger.prepare(payload_for(id)).has_value()) << id;
  }
  std::set<std::string> expected;
  for (const std::string& id : ids) expected.insert(computer::sha256_hex(id) + ".json");
  expected.insert("recorded");
  // Every id, including dot-dot, slashes and an absolute path, becomes a hash-named file inside
  // dir_; nothing is created above it, as the next check shows.
  EXPECT_EQ(test_support::entry_names(dir_), expected);
  EXPECT_EQ(test_support::entry_names(temp_ / "home"), std::set<std::string>{"executions"});

  ExecutionLedger reopened = open_ledger(dir_);
  EXPECT_EQ(reopened.receipts().size(), ids.size());
  // After reopening, receipts are keyed by the id stored inside each file, so the original text
  // "../../escape" comes back.
  EXPECT_TRUE(reopened.receipts().contains("../../escape"));
}

TEST_F(ExecutionLedgerTest, OpenReadsOnlyReceiptFilesAndKeysThemByTheirId) {
  // A subdirectory whose name lacks .json is neither loaded nor moved aside.
  ASSERT_TRUE(computer::files::create_directories(dir_ + "/commands").has_value());
  const std::string digest = computer::sha256_hex("inv-7");
  // An extra member is ignored; the file name does not decide the id.
  test_support::write_file(
      dir_ + "/renamed.json",
      R"({"version":2,"fingerprint":"f","invocationId":"inv-7","toolName":"t",)"
      R"("request":{},"state":"execution_completed","result":{"status":"completed"},)"
      R"("extra":[1,2]})");
  // A crashed writer's temporary is neither read nor in the way.
  test_support::write_file(dir_ + "/" + digest + ".4242.tmp", R"({"version":2,"fing)");
  test_support::write_file(dir_ + "/notes.txt", "not a receipt");

  ExecutionLedger ledger = open_ledger(dir_);
  ASSERT_EQ(ledger.receipts().size(), 1u);
  const Receipt& receipt = ledger.receipts().at("inv-7");
  EXPECT_EQ(receipt.state, ReceiptState::ExecutionCompleted);
  EXPECT_EQ(receipt.result, json({{"status", "completed"}}));
  // Upload attempts and the next upload time are not written to the file; a loaded receipt starts
  // with zero attempts and no scheduled time.
  EXPECT_EQ(receipt.upload_attempts, 0u);
  EXPECT_FALSE(receipt.next_upload.has_value());
  EXPECT_TRUE(ledger.interrupted().empty());
}

// The pid of a process that has ended and been reaped, or nothing if the
// system already gave that pid to another process.
std::optional<pid_t> pid_of_ended_process() {
  // The child exits at once and is reaped below, which frees its pid.
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  if (pid < 0) return std::nullopt;
  test_support::ForkedChild(pid).reap();
  // kill with signal 0 only probes. ESRCH means no process has the pid; success or any other
  // error, such as EPERM, means the pid is taken again.
  if (::kill(pid, 0) == 0 || errno != ESRCH) return std::nullopt;
  return pid;
}

TEST_F(ExecutionLedgerTest, OpenRemovesTemporariesOfWritersThatNoLongerRun) {
  std::optional<pid_t> ended = pid_of_ended_process();
  // Skipping beats a false result: with the pid reused, the ledger would rightly keep the
  // temporary.
  if (!ended) GTEST_SKIP() << "the ended child's pid was reused at once";
  ASSERT_TRUE(create_private_directory(dir_).has_value());
  const std::string digest = computer::sha256_hex("inv-1");
  // The only name the ledger should delete: a 64-hex-digit digest, a dot, the decimal pid of an
  // ended process, and .tmp.
  const std::string ended_temporary = digest + "." + std::to_string(*ended) + ".tmp";
  // A live writer may be between writing and renaming: its files stay, this
  // process's and those of processes it may not signal (pid 1) included.
  const std::set<std::string> kept = {
      digest + "." + std::to_string(::getpid()) + ".tmp",
      digest + ".1.tmp",
      // Names this ledger never writes are not its business.
      digest + ".0.tmp",
      digest + ".0" + std::to_string(*ended) + ".tmp",
      digest + "." + std::to_string(*ended) + "x.tmp",
      digest.substr(1) + "." + std::to_string(*ended) + ".tmp",
      "ABC" + digest.substr(3) + "." + std::to_string(*ended) + ".tmp",
      "notes." + std::to_string(*ended) + ".tmp",
  };
  // A truncated receipt in the temporary proves it is deleted without being parsed.
  test_support::write_file(dir_ + "/" + ended_temporary, R"({"version":2,"fing)");
  for (const std::string& name : kept) test_support::write_file(dir_ + "/" + name, "x");

  ExecutionLedger ledger = open_ledger(dir_);
  EXPECT_TRUE(ledger.receipts().empty());
  std::set<std::string> left = kept;
  left.insert("recorded");
  // Every kept name survives. Only the ended writer's temporary is gone, and recorded/ has been
  // created.
  EXPECT_EQ(test_support::entry_names(dir_), left);
}

TEST_F(ExecutionLedgerTest, AnUnreadableReceiptIsMovedAsideAndTheOthersLoad) {
  // Cases in order: missing state, missing version, negative version, non-string id, duplicate
  // key, a non-object, truncated text, and an empty file.
  const std::string cases[] = {
      R"({"version":2,"fingerprint":"f","invocationId":"i","toolName":"t","request":{}})",  // no state
      R"({"fingerprint":"f","invocationId":"i","toolName":"t","request":{},"state":"running"})",
      R"({"version":-1,"fingerprint":"f","invocationId":"i","toolName":"t","request":{},"state":"running"})",
      R"({"version":2,"fingerprint":"f","invocationId":5,"toolName":"t","request":{},"state":"running"})",
      R"({"version":2,"state":"running","state":"running"})",
      R"([1])",
      R"({"version":2,"finger)",
      "",
  };
  for (const std::string& content : cases) {
    // Each case gets its own directory, so one case's .corrupt file cannot affect the next.
    test_support::TempDir temp;
    {
      // The good receipt is written by the ledger itself, so it is known to load; the bad file
      // must not stop it loading.
      ExecutionLedger good = open_ledger(temp.path());
      ASSERT_TRUE(good.prepare(payload_for("good")).has_value());
    }
    test_support::write_file(temp / "r.json", content);
    ExecutionLedger ledger = open_ledger(temp.path());
    EXPECT_EQ(ledger.receipts().size(), 1u) << content;
    EXPECT_TRUE(ledger.receipts().contains("good"));
    // The bad file is renamed to name.corrupt with its content untouched, which also keeps it from
    // being read again on the next open.
    EXPECT_FALSE(std::filesystem::exists(temp / "r.json"));
    EXPECT_EQ(test_support::read_file(temp / "r.json.corrupt"), content);  // kept for a person
  }
  // A directory with a receipt's name goes aside the same way.
  ASSERT_TRUE(computer::files::create_directories(dir_ + "/folder.json").has_value());
  ExecutionLedger ledger = open_ledger(dir_);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/folder.json.corrupt"));
}

TEST_F(ExecutionLedgerTest, OpenReportsSystemErrorsByTheirCode) {
  test_support::write_file(temp_ / "plain", "a file");
  // Opening on an existing regular file fails. The error code is the errno name, here EEXIST, not
  // a number.
  auto on_file = ExecutionLedger::open(temp_ / "plain");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().code, "EEXIST");
}

TEST_F(ExecutionLedgerTest, OtherStateTextLoadsAndIsKept) {
  ASSERT_TRUE(create_private_directory(dir_).has_value());
  ToolExecutionPayload payload = payload_for("odd");
  Receipt receipt;
  receipt.fingerprint = fingerprint(payload.request);
  receipt.invocation_id = "odd";
  receipt.tool_name = payload.tool_name;
  receipt.request = payload.request;
  receipt.state = ReceiptState::Other;
  receipt.other_state = "paused";
  // persist writes a receipt without an open ledger, so a version and state this program would not
  // produce can be placed on disk.
  receipt.version = 7;
  ASSERT_TRUE(ExecutionLedger::persist(dir_, receipt).has_value());
  EXPECT_NE(receipt_text("odd").find(R"("version":7,)"), std::string::npos);

  // A state this program does not know is treated like running: cut short,
  // and settled again by the recovery.
  ExecutionLedger ledger = open_ledger(dir_);
  EXPECT_EQ(ledger.receipts().at("odd").other_state, "paused");
  // An unknown state text counts as running from an earlier process: delivery gets Interrupted,
  // and the recovery walk lists it.
  EXPECT_TRUE(std::holds_alternative<Interrupted>(value_of(ledger.prepare(payload))));
  EXPECT_EQ(ledger.recovery_batch(std::nullopt, 10), std::vector<std::string>{"odd"});
  ASSERT_TRUE(ledger.complete("odd", kOutcome).has_value());
  // Rewriting keeps the receipt's own version number rather than replacing it with 2.
  EXPECT_TRUE(receipt_text("odd").starts_with(R"({"version":7,)"));  // a rewrite keeps the version
}

TEST_F(ExecutionLedgerTest, AFailedWriteKeepsTheOutcomeAndWritesItLater) {
  // The clock lambda captures now by reference, so each += below moves the ledger's time.
  Instant now{};
  ExecutionLedger ledger = open_ledger(dir_, [&] { return now; });
  // complete needs a receipt made by prepare; an unknown id is an error, not a new receipt.
  EXPECT_EQ(ledger.complete("never", kOutcome).error(), ToolError::failed("unknown invocation: never"));

  // A new invocation whose receipt cannot be written does not run, and nothing is kept.
  std::string blocked_new = block_writes("new");
  // A write failure on prepare is a value, NotWritten, carrying the errno name. It is not an error
  // result, and no receipt is kept in memory.
  auto unwritten_new = value_of(ledger.prepare(payload_for("new")));
  ASSERT_TRUE(std::holds_alternative<NotWritten>(unwritten_new));
  EXPECT_EQ(std::get<NotWritten>(unwritten_new).error.code, "EISDIR");
  EXPECT_FALSE(ledger.receipts().contains("new"));
  ASSERT_EQ(::rmdir(blocked_new.c_str()), 0);

  // An outcome whose write fails stays in memory: not delivered, a delivery
  // meanwhile is answered as running, and the file still says running.
  ASSERT_TRUE(ledger.prepare(payload_for("blocked")).has_value());
  const std::string running_text = receipt_text("blocked");
  std::string blocked = block_writes("blocked");
  // complete reports success although the write failed. The outcome is held in memory as unwritten
  // while the file still says running.
  ASSERT_TRUE(ledger.complete("blocked", kOutcome).has_value());
  EXPECT_EQ(receipt_text("blocked"), running_text);
  EXPECT_EQ(ledger.unwritten_count(), 1u);
  // Until the outcome is on disk, delivery answers Running and the receipt is not offered for
  // upload, so nothing is reported that a crash could lose.
  EXPECT_TRUE(std::holds_alternative<Running>(value_of(ledger.prepare(payload_for("blocked")))));
  EXPECT_TRUE(ledger.due_uploads(std::nullopt, 10).empty());

  // Retried after 1 s, doubling while it fails.
  now += 999ms;
  ledger.retry_unwritten();
  EXPECT_EQ(ledger.unwritten_count(), 1u);
  now += 1ms;
  // Fails again at 1000 ms, so the next retry is due at 1000 + 2000 = 3000 ms. Removing the block
  // now does not help before then.
  ledger.retry_unwritten();  // still blocked: next in 2 s
  ASSERT_EQ(::rmdir(blocked.c_str()), 0);
  now += 1999ms;
  ledger.retry_unwritten();
  EXPECT_EQ(ledger.unwritten_count(), 1u);
  now += 1ms;
  ledger.retry_unwritten();
  EXPECT_EQ(ledger.unwritten_count(), 0u);
  // At 3000 ms the write goes through and the receipt becomes due for upload.
  EXPECT_TRUE(receipt_text("blocked").find(R"("state":"execution_completed")") != std::string::npos);
  EXPECT_EQ(ledger.due_uploads(std::nullopt, 10).size(), 1u);

  // Acknowledgements the same: the server's answer is not forgotten.
  blocked = block_writes("blocked");
  // The acknowledgement takes effect in memory at once: pending_count drops to 0 while the file
  // still says execution_completed.
  ASSERT_TRUE(ledger.acknowledge_upload("blocked").has_value());
  EXPECT_EQ(ledger.pending_count(), 0u);
  ASSERT_EQ(::rmdir(blocked.c_str()), 0);
  // A new failure starts again at a 1 s delay, not at the doubled one reached before.
  now += 1s;
  ledger.retry_unwritten();
  EXPECT_NE(receipt_text("blocked").find(R"("state":"upload_acknowledged")"), std::string::npos);

  // A request that cannot be written back unchanged is refused before any write.
  auto unencodable = ledger.prepare(payload_for("bad-text", json{{"text", std::string("\xff")}}));
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error(), ToolError::failed("unencodable receipt: invalid UTF-8 byte at index 0: 0xFF"));
  EXPECT_FALSE(ledger.receipts().contains("bad-text"));
}

TEST_F(ExecutionLedgerTest, ARecordedInvocationDeliveredAgainIsAnsweredFromItsStoredOutcome) {
  {
    ExecutionLedger first = open_ledger(dir_);
    ASSERT_TRUE(first.prepare(payload_for("done")).has_value());
    ASSERT_TRUE(first.complete("done", kOutcome).has_value());
    ASSERT_TRUE(first.acknowledge_result("done").has_value());
  }
  ExecutionLedger ledger = open_ledger(dir_);  // a later process
  // Receipts in recorded/ are not loaded as live receipts and are not pending.
  EXPECT_TRUE(ledger.receipts().empty());
  EXPECT_EQ(ledger.pending_count(), 0u);

  // Another payload under the same id is refused, as for a live receipt.
  auto other = ledger.prepare(payload_for("done", json{{"something", "else"}}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ToolError::failed("conflicting invocation payload: done"));

  // A redelivery is answered from the recorded outcome, marked as already acknowledged.
  auto again = std::get<Completed>(value_of(ledger.prepare(payload_for("done"))));
  EXPECT_EQ(again.outcome, kOutcome);
  EXPECT_TRUE(again.upload_acknowledged);
  // Completing it again (as the facade does) makes it due for upload once more.
  ASSERT_TRUE(ledger.complete("done", kOutcome).has_value());
  EXPECT_EQ(ledger.due_uploads(std::nullopt, 10).size(), 1u);
  ASSERT_TRUE(ledger.acknowledge_result("done").has_value());

  // Kept for a week (by the time of its last write), then pruned.
  const std::string kept = recorded_path("done");
  // Sets both access and modification times to now minus the given hours, through utimensat with
  // explicit seconds.
  auto age = [&](std::chrono::hours hours) {
    auto when = std::chrono::system_clock::now() - hours;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
  };
  // Six days and 23 hours old: still kept.
  age(std::chrono::hours(24 * 7 - 1));
  ledger.prune_recorded();
  EXPECT_TRUE(std::filesystem::exists(kept));
  // Seven days and one hour old: pruned, after which the id is unknown and a delivery is Fresh.
  age(std::chrono::hours(24 * 7 + 1));
  ledger.prune_recorded();
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::holds_alternative<Fresh>(value_of(ledger.prepare(payload_for("done")))));
}

TEST_F(ExecutionLedgerTest, ConcurrentChangesOverlapAndEachInvocationStaysInOrder) {
  ExecutionLedger ledger = open_ledger(dir_);
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(r);
        // Each thread works on its own ids. Even rounds stop at upload_acknowledged, and odd
        // rounds also acknowledge the result and move to recorded/.
        bool ok = std::holds_alternative<Fresh>(value_of(ledger.prepare(payload_for(id)))) &&
                  ledger.complete(id, kOutcome).has_value() && ledger.acknowledge_upload(id).has_value() &&
                  (r % 2 == 0 || ledger.acknowledge_result(id).has_value());
        if (!ok) ++failures;
      }
    });
  }
  // Writers of one invocation at once: whichever turn comes last, its state
  // is both the one in memory and the one on disk.
  ASSERT_TRUE(ledger.prepare(payload_for("shared")).has_value());
  std::vector<std::thread> rivals;
  for (int i = 0; i < 4; ++i) {
    rivals.emplace_back([&, i] {
      if (!ledger.complete("shared", error::failed_outcome(ToolError::failed(std::to_string(i))))) ++failures;
    });
  }
  for (auto& rival : rivals) rival.join();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const json last_outcome = *ledger.receipts().at("shared").result;
  // encode of the in-memory receipt must equal the file text, so the last write on disk matches
  // the last change in memory.
  EXPECT_EQ(receipt_text("shared"), value_of(encode(ledger.receipts().at("shared"))));

  ExecutionLedger reopened = open_ledger(dir_);
  // 16 threads × 20 rounds / 2 even rounds = 160 kept receipts, plus the shared one = 161; the
  // other 160 are in recorded/.
  EXPECT_EQ(reopened.receipts().size(), kThreads * kRounds / 2 + 1u);
  for (const auto& [id, receipt] : reopened.receipts()) {
    if (id == "shared") {
      EXPECT_EQ(receipt.result, last_outcome);
      continue;
    }
    EXPECT_EQ(receipt.state, ReceiptState::UploadAcknowledged) << id;
    EXPECT_EQ(receipt_text(id), value_of(encode(receipt))) << id;
  }
  EXPECT_EQ(test_support::entry_names(dir_ + "/recorded").size(), kThreads * kRounds / 2u);
}

TEST_F(ExecutionLedgerTest, FailedUploadsBackOffUntilTheNextCompletion) {
  Instant now{};
  ExecutionLedger ledger = open_ledger(dir_, [&now] { return now; });
  ASSERT_TRUE(ledger.prepare(payload_for("up")).has_value());
  ASSERT_TRUE(ledger.complete("up", kOutcome).has_value());
  ledger.upload_failed("unknown-id");  // nothing to do

  // 100 ms doubling per failure: the tenth failure would be 51200 ms but is capped at 30000 ms, as
  // is every later one.
  const std::vector<std::chrono::milliseconds> expected = {100ms,   200ms,   400ms,   800ms,
                                                           1600ms,  3200ms,  6400ms,  12800ms,
                                                           25600ms, 30000ms, 30000ms, 30000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ledger.upload_failed("up");
    const Receipt& receipt = ledger.receipts().at("up");
    EXPECT_EQ(receipt.upload_attempts, i + 1);
    EXPECT_EQ(*receipt.next_upload - now, expected[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(upload_delay(40), 30000ms);
  // Large attempt counts, up to the uint32 maximum, still return the cap.
  EXPECT_EQ(upload_delay(std::numeric_limits<std::uint32_t>::max()), 30000ms);

  // Skipped by the page until the delay has passed.
  ASSERT_TRUE(ledger.complete("up", kOutcome).has_value());
  EXPECT_EQ(ledger.receipts().at("up").upload_attempts, 0u);
  EXPECT_FALSE(ledger.receipts().at("up").next_upload.has_value());
  ledger.upload_failed("up");
  EXPECT_TRUE(ledger.due_uploads(std::nullopt, 10).empty());
  now += 99ms;
  EXPECT_TRUE(ledger.due_uploads(std::nullopt, 10).empty());
  now += 1ms;
  // The page includes a receipt once now has reached next_upload: due at exactly 100 ms, not at 99
  // ms.
  auto page = ledger.due_uploads(std::nullopt, 10);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].invocation_id, "up");
  EXPECT_EQ(page[0].invocation.result, kOutcome);
  EXPECT_EQ(page[0].invocation.request, payload_for("up").request);
  ledger.upload_failed("up");
  // The attempt count carried on from 1, so the second failure waits 200 ms; taking the page did
  // not reset it.
  EXPECT_EQ(*ledger.receipts().at("up").next_upload - now, 200ms);
}

TEST_F(ExecutionLedgerTest, PagesWalkInIdOrder) {
  ExecutionLedger ledger = open_ledger(dir_);
  for (const char* id : {"d", "b", "a", "c", "e"}) {
    ASSERT_TRUE(ledger.prepare(payload_for(id)).has_value());
  }
  for (const char* id : {"a", "c", "d", "e"})
    ASSERT_TRUE(ledger.complete(id, kOutcome).has_value());
  ASSERT_TRUE(ledger.acknowledge_upload("d").has_value());

  auto ids = [](const std::vector<PendingUpload>& page) {
    std::vector<std::string> out;
    for (const auto& entry : page) out.push_back(entry.invocation_id);
    return out;
  };
  // due_uploads skips b (still running) and d (upload acknowledged), then walks a, c, e in id
  // order, two per page.
  EXPECT_EQ(ids(ledger.due_uploads(std::nullopt, 2)), (std::vector<std::string>{"a", "c"}));
  // The after id is exclusive: after c the walk resumes at e.
  EXPECT_EQ(ids(ledger.due_uploads("c", 2)), (std::vector<std::string>{"e"}));
  EXPECT_EQ(ledger.recovery_batch(std::nullopt, 10), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(ledger.recovery_batch("b", 10), (std::vector<std::string>{"d"}));
}

TEST_F(ExecutionLedgerTest, RestartSettlesEveryRunningReceipt) {
  {
    ExecutionLedger first = open_ledger(dir_);
    // Ids run from inv-1000 to inv-1149, all the same width, so id order matches numeric order.
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(first.prepare(payload_for("inv-" + std::to_string(1000 + i))).has_value());
    }
  }
  ExecutionLedger ledger = open_ledger(dir_);
  ASSERT_EQ(ledger.interrupted().size(), 150u);
  const json uncertain =
      error::uncertain_outcome("Computer restarted while the invocation was running");
  // The recovery walk: batches of 64 in id order, each after the last id of the previous one.
  std::vector<std::size_t> batch_sizes;
  std::optional<std::string> after;
  for (;;) {
    std::vector<std::string> batch = ledger.recovery_batch(after, 64);
    if (batch.empty()) break;
    batch_sizes.push_back(batch.size());
    for (const std::string& id : batch) ASSERT_TRUE(ledger.complete(id, uncertain).has_value());
    // Continuing after the last id of each batch makes the walk 64 + 64 + 22 = 150.
    after = batch.back();
  }
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{64, 64, 22}));
  EXPECT_TRUE(ledger.interrupted().empty());
  EXPECT_EQ(ledger.pending_count(), 150u);

  ExecutionLedger reopened = open_ledger(dir_);
  for (const auto& [id, receipt] : reopened.receipts()) {
    EXPECT_EQ(receipt.state, ReceiptState::ExecutionCompleted) << id;
    EXPECT_EQ(receipt.result, uncertain) << id;
  }
  // Every settled receipt is pending for upload, and on reopening all 150 load as completed with
  // the uncertain outcome.
  EXPECT_EQ(reopened.due_uploads(std::nullopt, 1000).size(), 150u);
}

// The child's work loop: settle what an earlier run left, then prepare and
// complete new invocations (with a sizeable request) until it is killed.
[[noreturn]] void churn(const std::string& directory, int round, int progress_fd) {
  // Each child opens the directory afresh, like a restarted process, and first settles what the
  // killed child before it left running.
  auto ledger = ExecutionLedger::open(directory);
  if (!ledger) _exit(2);
  // The limit is large enough to take every leftover id in one batch. The distinct exit codes show
  // which step failed.
  for (const std::string& id : ledger->recovery_batch(std::nullopt, 1'000'000)) {
    if (!ledger->complete(id, error::uncertain_outcome("restarted"))) _exit(3);
  }
  // Both the request and the outcome carry the filler, so each receipt's text exceeds 12000 bytes.
  const std::string filler(6000, 'x');
  for (int i = 0;; ++i) {
    std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
    ToolExecutionPayload payload = payload_for(id, json{{"id", id}, {"filler", filler}});
    if (!ledger->prepare(payload)) _exit(4);
    if (!ledger->complete(id, error::completed_outcome(json{{"id", id}, {"filler", filler}})))
      _exit(5);
    // Old receipts keep being rewritten and deleted too.
    if (i % 3 == 1 && !ledger->acknowledge_upload(id)) _exit(6);
    if (i % 5 == 2 && !ledger->acknowledge_result(id)) _exit(7);
    char tick = 1;
    // One byte per finished life cycle lets the parent count progress without sharing memory.
    if (::write(progress_fd, &tick, 1) != 1) _exit(8);
  }
}

TEST_F(ExecutionLedgerTest, KilledWriterNeverLeavesAPartialReceipt) {
  ASSERT_TRUE(create_private_directory(dir_).has_value());
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 20;
  for (int round = 0; round < kKills; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      // churn never returns; it either loops until killed or calls _exit.
      churn(dir_, round, progress[1]);
    }
    test_support::ForkedChild child(pid);
    ::close(progress[1]);
    // Let the child finish a few life cycles, then kill it at a random point of the next one.
    int wanted = std::uniform_int_distribution<int>(1, 4)(random);
    for (int seen = 0; seen < wanted;) {
      char tick;
      ssize_t n = ::read(progress[0], &tick, 1);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the child closed its end of the pipe, that is, it ended on its own; its
      // status is shown.
      ASSERT_EQ(n, 1) << "child ended early, status " << child.reap();
      ++seen;
    }
    // A busy wait of up to 3 ms, rather than a sleep, puts the kill at a random point within the
    // next cycle.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    int status = child.kill_and_reap();
    ::close(progress[0]);
    // The child must have died from SIGKILL; an exit with its own code means one of its ledger
    // steps failed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Reopening never fails, and every receipt on disk is a whole one.
    ExecutionLedger ledger = open_ledger(dir_);
    for (const auto& [id, receipt] : ledger.receipts()) {
      // Each loaded receipt re-encodes to exactly the file text, so no file is partial or mixed.
      EXPECT_EQ(receipt_text(id), value_of(encode(receipt))) << id;
      EXPECT_EQ(receipt.fingerprint, fingerprint(receipt.request)) << id;
      // The request's id member matches the key, so no receipt holds another invocation's content.
      EXPECT_EQ(receipt.request.at("id"), id);
      // Any receipt past running must carry its outcome.
      if (receipt.state != ReceiptState::Running) {
        ASSERT_TRUE(receipt.result.has_value()) << id;
      }
    }
  }
}

}  // namespace
