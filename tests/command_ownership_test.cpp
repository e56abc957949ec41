/*
 * Tests the ledger that ties each command to an owner inside one directory. persist writes a
 * command's record once, and report turns each change of state into a numbered revision: it writes
 * the event file "event-<id>-<revision>.json" and keeps the same report in the record's
 * latestReport. pending lists the event files not yet acknowledged, and acknowledge removes them.
 * apply_transfer hands a command to a new owner in two steps: it announces the new owner as a
 * fresh revision and finishes only once that revision is acknowledged. recover settles every
 * readable record after a restart. Each OwnershipTest works in its own temporary directory, and
 * snapshot comparisons show that refused or repeated calls write nothing.
 */
#include "tools/command_runner/ownership.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/command_process.h"
#include "tools/random.h"

namespace computer::tools::command_runner::ownership {
namespace {

using protocol::CommandOwner;
using protocol::CommandState;
using protocol::CommandStateReport;
using protocol::CommandTerminationReason;
using protocol::CommandTransferRequest;
using protocol::CommandTransferStatus;
using test_support::TempDir;

// The three owners share app and subject and differ only in thread. Each one's agentId equals its
// threadId, so a transfer between any two of them stays in scope.
const CommandOwner kAlice{"app", "subject", "thread-a", "thread-a"};
const CommandOwner kBob{"app", "subject", "thread-b", "thread-b"};
const CommandOwner kMallory{"app", "subject", "thread-m", "thread-m"};

// Every file of the directory by name, to tell that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& directory) {
  // A std::map keeps the files sorted by name, so two snapshots compare equal whatever order the
  // directory iterator yields them in.
  std::map<std::string, std::string> files;
  // Only the top level is read; record, event, marker and output files all sit directly in the
  // test directory.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    files[entry.path().filename().string()] = test_support::read_file(entry.path().string());
  }
  return files;
}

class OwnershipTest : public ::testing::Test {
 protected:
  std::string dir() const { return temp_.path(); }
  // Output logs share the directory with records and event files, so snapshots also cover them.
  std::string output_of(const std::string& id) const { return temp_ / ("command-" + id + ".log"); }

  // An owned command whose output holds `output`, reported running.
  std::string start(const CommandOwner& owner, const std::string& output = "hello\n") {
    // A fresh UUID for each command, since persist refuses any id that is not one, as the
    // "../owner" case shows.
    std::string id = random::uuid_v4();
    test_support::write_file(output_of(id), output);
    // The source invocation "invocation-<id>" is what transfer_of later sends as the origin, so
    // default transfers match it.
    EXPECT_TRUE(persist(dir(), id, owner.to_json(), output_of(id), "/work", 65536, "invocation-" + id));
    // The number passed after the state is the lowest revision that state may take; Running at 1
    // makes the first report revision 1, left pending in event-<id>-1.json.
    EXPECT_TRUE(report(dir(), id, CommandState::Running, 1, false, std::nullopt, std::nullopt, output_of(id)));
    return id;
  }

  // Acknowledged reports are gone from pending, so exactly one match means the command has a
  // single unacknowledged revision.
  CommandStateReport only_report_of(const std::string& id) {
    auto reports = pending(dir());
    EXPECT_TRUE(reports);
    std::vector<CommandStateReport> found;
    for (const auto& report : *reports) {
      if (report.command_id == id) found.push_back(report);
    }
    EXPECT_EQ(found.size(), 1u);
    // A default report on a failed count lets the test go on to its remaining checks instead of
    // reading front() of an empty vector.
    return found.empty() ? CommandStateReport{} : found.front();
  }

  // An ASSERT here only leaves this helper, so callers see the failure but keep running.
  void acknowledge_all() {
    auto reports = pending(dir());
    ASSERT_TRUE(reports);
    for (const auto& report : *reports) ASSERT_TRUE(acknowledge(dir(), report));
  }

  CommandTransferRequest transfer_of(const std::string& id, const std::string& request_id = "request-1",
                                     CommandOwner from = kAlice, CommandOwner to = kBob) {
    // By default the request moves the command from Alice to Bob, with the origin that start
    // recorded.
    return CommandTransferRequest{request_id, id, "invocation-" + id, std::move(from), std::move(to)};
  }

  TempDir temp_;
};

TEST(OwnershipNormalize, RefusesWhatIsNotAUsableOwner) {
  // Each case edits its own copy of a valid owner, so exactly one rule is broken per case.
  nlohmann::json good = kAlice.to_json();
  struct Case {
    std::string label;
    nlohmann::json owner;
    std::string message;
  } cases[] = {
      {"not an object", "alice", "invalid trusted command owner schema"},
      {"missing key", nlohmann::json{{"appId", "a"}, {"subjectId", "s"}, {"threadId", "t"}},
       "invalid trusted command owner schema"},
      {"extra key", [&] { auto v = good; v["note"] = "x"; return v; }(), "invalid trusted command owner schema"},
      {"blank app", [&] { auto v = good; v["appId"] = " \t"; return v; }(), "trusted command owner missing appId"},
      {"empty subject", [&] { auto v = good; v["subjectId"] = ""; return v; }(),
       "trusted command owner missing subjectId"},
      {"long agent", [&] { auto v = good; v["agentId"] = std::string(513, 'a'); return v; }(),
       "trusted command owner missing agentId"},
  };
  // Every case must fail, and the message tells which check caught it.
  for (const auto& c : cases) {
    auto normalized = normalize(c.owner);
    ASSERT_FALSE(normalized) << c.label;
    EXPECT_EQ(normalized.error().message, c.message) << c.label;
  }
  // The length limit is inclusive: 512 characters pass where the 513 of the agent case failed. A
  // value with blanks around it is kept untrimmed; only all-blank values are refused.
  auto padded = good;
  padded["threadId"] = std::string(512, 't');
  padded["appId"] = " app ";
  auto normalized = normalize(padded);
  ASSERT_TRUE(normalized);
  // Sorted keys, strings kept as given.
  EXPECT_EQ(normalized->dump(), R"({"agentId":"thread-a","appId":" app ","subjectId":"subject","threadId":")" +
                                    std::string(512, 't') + "\"}");
}

TEST(OwnershipReason, MapsRecordedErrorTexts) {
  using R = CommandTerminationReason;
  // Matching is exact and case sensitive: "Shutdown" falls back to Fault like any other unknown
  // text, and no text gives no reason. Two texts each lead to OwnerIdle and to OutputQuota.
  const std::pair<std::optional<std::string>, std::optional<R>> cases[] = {
      {std::nullopt, std::nullopt},
      {"user_requested", R::UserRequested},
      {"owner_finished", R::OwnerIdle},
      {"owner_idle", R::OwnerIdle},
      {"idle_reclaim", R::IdleReclaim},
      {"budget_exhausted", R::BudgetExhausted},
      {"command output quota exceeded", R::OutputQuota},
      {"output_quota", R::OutputQuota},
      {"shutdown", R::Shutdown},
      {"Shutdown", R::Fault},
      {"spawn failed: EACCES", R::Fault},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(reason_for(text), reason) << text.value_or("<none>");
}

TEST_F(OwnershipTest, PersistWritesAPrivateRecordOnceAndRefusesUnrecordablePaths) {
  const std::string id = random::uuid_v4();
  ASSERT_TRUE(persist(dir(), id, kAlice.to_json(), output_of(id), "/work", 65536, "inv"));
  // A second persist of the same id is refused with EEXIST even for another owner, and the first
  // record stays as it was.
  auto again = persist(dir(), id, kBob.to_json(), output_of(id), "/work", 65536, "inv");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "EEXIST");
  // Keys come out sorted, and there is no latestReport until the first report is made.
  EXPECT_EQ(test_support::read_file(*path(dir(), id)),
            R"({"cwd":"/work","outputFile":")" + output_of(id) +
                R"(","owner":{"agentId":"thread-a","appId":"app","subjectId":"subject","threadId":"thread-a"},)"
                R"("previewBytes":65536,"sourceInvocationId":"inv"})");
  struct stat status{};
  ASSERT_EQ(::stat(path(dir(), id)->c_str(), &status), 0);
  // Only the owner may read or write the record.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const std::string other = random::uuid_v4();
  // A working directory holding a byte that is not valid UTF-8 cannot be written into the JSON
  // record, so nothing is created.
  EXPECT_FALSE(persist(dir(), other, kAlice.to_json(), output_of(other), "/bad\xff", 1, "inv"));
  EXPECT_FALSE(std::filesystem::exists(*path(dir(), other)));
  // An id that could leave the directory fails the identity check before any file name is formed
  // from it.
  auto bad_id = persist(dir(), "../owner", kAlice.to_json(), "/o", "/w", 1, "inv");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message, "invalid command identity");
}

TEST_F(OwnershipTest, SameFactsKeepTheirRevisionAndALaterStateJumpsToItsMinimum) {
  const std::string id = start(kAlice, "12345");
  // Reporting the same facts again reuses revision 1 instead of numbering a new one.
  ASSERT_TRUE(report(dir(), id, CommandState::Running, 1, false, std::nullopt, std::nullopt, output_of(id)));
  CommandStateReport running = only_report_of(id);
  EXPECT_EQ(running.revision, 1u);
  // Event id and stable key are both "<id>:<revision>".
  EXPECT_EQ(running.event_id, id + ":1");
  EXPECT_EQ(running.stable_key, id + ":1");
  // The cursor is the output's size: "12345" is 5 bytes.
  EXPECT_EQ(running.cursor, "5");
  EXPECT_EQ(running.owner, kAlice);
  EXPECT_EQ(running.origin_invocation_id, "invocation-" + id);
  EXPECT_TRUE(std::filesystem::exists(temp_ / ("event-" + id + "-1.json")));

  ASSERT_TRUE(acknowledge(dir(), running));
  // Terminal's minimum is 3, so after revision 1 the numbering jumps straight to 3 and skips 2.
  ASSERT_TRUE(report(dir(), id, CommandState::Terminal, 3, true, 0, std::nullopt, output_of(id)));
  CommandStateReport terminal = only_report_of(id);
  EXPECT_EQ(terminal.revision, 3u);
  EXPECT_EQ(terminal.exit_code, 0);
  EXPECT_TRUE(terminal.tree_stopped);
  // An error text changes the facts; the next revision follows the previous.
  ASSERT_TRUE(report(dir(), id, CommandState::Terminal, 3, true, 0, "shutdown", output_of(id)));
  auto reports = pending(dir());
  ASSERT_TRUE(reports);
  // Revision 3 was never acknowledged, so both terminal revisions stay pending, the older one
  // listed first.
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[1].revision, 4u);
  EXPECT_EQ((*reports)[1].reason, CommandTerminationReason::Shutdown);
}

TEST_F(OwnershipTest, ReportRefusesAConflictingEventFileAndAnExhaustedRevision) {
  const std::string id = random::uuid_v4();
  ASSERT_TRUE(persist(dir(), id, kAlice.to_json(), output_of(id), "/work", 1, "inv"));
  // A file already sitting under the name of revision 1 but holding other content must not be
  // overwritten.
  test_support::write_file(temp_ / ("event-" + id + "-1.json"), R"({"other":"report"})");
  auto conflicting = report(dir(), id, CommandState::Running, 1, false, std::nullopt, std::nullopt, output_of(id));
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().message, "conflicting durable command event");
  std::filesystem::remove(temp_ / ("event-" + id + "-1.json"));

  ASSERT_TRUE(report(dir(), id, CommandState::Running, 1, false, std::nullopt, std::nullopt, output_of(id)));
  auto record = nlohmann::json::parse(test_support::read_file(*path(dir(), id)));
  // The largest 32-bit value: no later revision can be numbered past it, so the next report is
  // refused instead of wrapping.
  record["latestReport"]["revision"] = 4294967295u;
  ASSERT_TRUE(store(*path(dir(), id), record));
  auto exhausted = report(dir(), id, CommandState::Terminal, 3, true, 0, std::nullopt, output_of(id));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "command revision exhausted");

  const std::string sourceless = random::uuid_v4();
  // persist accepts a command without a source invocation, but every report needs one and is
  // refused.
  ASSERT_TRUE(persist(dir(), sourceless, kAlice.to_json(), output_of(sourceless), "/work", 1, std::nullopt));
  auto missing = report(dir(), sourceless, CommandState::Running, 1, false, std::nullopt, std::nullopt, "/o");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "trusted command source invocation is missing");
}

TEST_F(OwnershipTest, AnEventFileLeftByAFailedRecordStoreIsAdoptedWhenItStatesTheSameFacts) {
  const std::string id = random::uuid_v4();
  // The output has grown to 29 bytes, while the leftover event below claims a cursor of 3.
  test_support::write_file(output_of(id), "grown since the first attempt");
  ASSERT_TRUE(persist(dir(), id, kAlice.to_json(), output_of(id), "/work", 1, "inv"));
  CommandStateReport orphan;
  orphan.event_id = orphan.stable_key = id + ":1";
  orphan.command_id = id;
  orphan.origin_invocation_id = "inv";
  orphan.owner = kAlice;
  orphan.revision = 1;
  orphan.cursor = "3";
  orphan.output_file = output_of(id);
  // This stands for an event file written before its record store failed: revision 1 is on disk,
  // but the record has no latestReport.
  test_support::write_file(temp_ / ("event-" + id + "-1.json"), orphan.to_json().dump());

  // The leftover file is adopted as it stands, cursor 3 and all, rather than rewritten with
  // today's output size.
  ASSERT_TRUE(report(dir(), id, CommandState::Running, 1, false, std::nullopt, std::nullopt, output_of(id)));
  EXPECT_EQ(only_report_of(id), orphan);
  auto record = nlohmann::json::parse(test_support::read_file(*path(dir(), id)));
  EXPECT_EQ(CommandStateReport::from_json(record["latestReport"]), orphan);

  // Other facts under the same revision stay a conflict.
  const std::string other = random::uuid_v4();
  ASSERT_TRUE(persist(dir(), other, kAlice.to_json(), output_of(other), "/work", 1, "inv"));
  orphan.event_id = orphan.stable_key = other + ":1";
  orphan.command_id = other;
  // A different owner is a different fact, so this leftover file cannot be adopted.
  orphan.owner = kBob;
  orphan.output_file = output_of(other);
  test_support::write_file(temp_ / ("event-" + other + "-1.json"), orphan.to_json().dump());
  auto refused = report(dir(), other, CommandState::Running, 1, false, std::nullopt, std::nullopt, output_of(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "conflicting durable command event");
}

TEST_F(OwnershipTest, ConcurrentIdenticalReportsMakeOneRevision) {
  const std::string id = start(kAlice);
  acknowledge_all();
  std::vector<std::thread> threads;
  // Eight reports of the same Terminal facts race; all succeed and only one revision results.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(report(dir(), id, CommandState::Terminal, 3, true, 0, std::nullopt, output_of(id)));
    });
  }
  for (auto& thread : threads) thread.join();
  // The jump from 1 lands on 3, and no thread numbered a 4.
  EXPECT_EQ(only_report_of(id).revision, 3u);
}

TEST_F(OwnershipTest, AcknowledgeRetiresTheEventFileAndChecksTheEventIdentity) {
  const std::string id = start(kAlice);
  CommandStateReport running = only_report_of(id);
  CommandStateReport forged = running;
  // The event id must name the revision the report carries, so ":2" for a revision-1 report is
  // refused before any file is touched.
  forged.event_id = id + ":2";
  auto refused = acknowledge(dir(), forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid command event identity");

  ASSERT_TRUE(acknowledge(dir(), running));
  EXPECT_FALSE(std::filesystem::exists(temp_ / ("event-" + id + "-1.json")));
  // Acknowledgement can be repeated, for instance after a lost reply.
  EXPECT_TRUE(acknowledge(dir(), running)) << "an acknowledgement of a retired event succeeds";
  EXPECT_TRUE(pending(dir())->empty());
}

TEST_F(OwnershipTest, PendingMovesUnreadableEventsAsideAndKeepsTheOthers) {
  const std::string id = start(kAlice);
  const std::string other = random::uuid_v4();
  // Not parseable JSON at all.
  test_support::write_file(temp_ / ("event-" + other + "-1.json"), "{not json");
  // A valid report under a name its acknowledgement would never remove.
  test_support::write_file(temp_ / ("event-" + other + "-7.json"),
                           test_support::read_file(temp_ / ("event-" + id + "-1.json")));
  // pending still succeeds: both bad files are renamed with a ".corrupt" suffix instead of being
  // deleted, and only the valid report is returned.
  auto reports = pending(dir());
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].command_id, id);
  EXPECT_TRUE(std::filesystem::exists(temp_ / ("event-" + other + "-1.json.corrupt")));
  EXPECT_TRUE(std::filesystem::exists(temp_ / ("event-" + other + "-7.json.corrupt")));
}

TEST_F(OwnershipTest, CheckAndListFollowTheOwner) {
  const std::string first = start(kAlice);
  const std::string second = start(kAlice);
  start(kBob);
  // check compares against the recorded owner; a different thread is enough to refuse.
  EXPECT_TRUE(check(dir(), first, kAlice.to_json()));
  auto mismatch = check(dir(), first, kBob.to_json());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "command owner mismatch");
  auto ids = list(dir(), kAlice.to_json());
  ASSERT_TRUE(ids);
  // list yields only the owner's ids, in ascending string order, hence min then max.
  EXPECT_EQ(*ids, (std::vector<std::string>{std::min(first, second), std::max(first, second)}));
}

TEST_F(OwnershipTest, TransferIsPendingUntilAcknowledgedThenAlreadyTransferred) {
  const std::string id = start(kAlice);
  acknowledge_all();
  auto request = transfer_of(id);

  // The third argument says whether the command is live in this process. The answer is Pending and
  // still names Alice and the acknowledged revision 1.
  auto first = apply_transfer(dir(), request, true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, CommandTransferStatus::Pending);
  EXPECT_EQ(first->owner, kAlice);
  EXPECT_EQ(first->revision, 1u);
  CommandStateReport announcing = only_report_of(id);
  // The hand-over itself is published as revision 2, which already names Bob and keeps the Running
  // state.
  EXPECT_EQ(announcing.revision, 2u);
  EXPECT_EQ(announcing.owner, kBob);
  EXPECT_EQ(announcing.state, CommandState::Running);
  // Until the server confirmed, the old owner keeps access beside the new one.
  EXPECT_TRUE(check(dir(), id, kAlice.to_json()));
  EXPECT_TRUE(check(dir(), id, kBob.to_json()));

  auto before = snapshot(dir());
  // The same request repeated gives the same answer and writes nothing.
  auto repeated = apply_transfer(dir(), request, true);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, *first);
  // Another request during a pending hand-over, even one from Bob, is answered Pending for its own
  // request id and starts nothing.
  auto second = apply_transfer(dir(), transfer_of(id, "request-2", kBob, kMallory), true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, CommandTransferStatus::Pending);
  EXPECT_EQ(second->request_id, "request-2");
  EXPECT_EQ(second->owner, kAlice);
  EXPECT_EQ(second->revision, 1u);
  EXPECT_EQ(snapshot(dir()), before);

  // Acknowledging the announcing revision is what completes the hand-over.
  ASSERT_TRUE(acknowledge(dir(), announcing));
  auto confirmed = apply_transfer(dir(), request, true);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->status, CommandTransferStatus::AlreadyTransferred);
  EXPECT_EQ(confirmed->owner, kBob);
  EXPECT_EQ(confirmed->revision, 2u);
  EXPECT_FALSE(check(dir(), id, kAlice.to_json()));
  EXPECT_TRUE(check(dir(), id, kBob.to_json()));

  auto changed = request;
  // A request id stays bound to what it asked for, so reusing it with another new owner is
  // refused.
  changed.new_owner = kMallory;
  auto conflicting = apply_transfer(dir(), changed, true);
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().message, "conflicting command transfer request");
}

TEST_F(OwnershipTest, ARepeatedTransferFinishesAHandOverCutShortAfterItsReceipt) {
  const std::string id = start(kAlice);
  acknowledge_all();
  const std::string record_before = test_support::read_file(*path(dir(), id));
  auto request = transfer_of(id);
  ASSERT_TRUE(apply_transfer(dir(), request, true));
  // As if the record store had failed after the receipt was written.
  test_support::write_file(*path(dir(), id), record_before);
  std::filesystem::remove(temp_ / ("event-" + id + "-2.json"));

  auto after_restart = snapshot(dir());
  // A command not live here is answered Pending without any file being written.
  auto not_live = apply_transfer(dir(), request, false);
  ASSERT_TRUE(not_live);
  EXPECT_EQ(not_live->status, CommandTransferStatus::Pending);
  EXPECT_EQ(snapshot(dir()), after_restart);

  // With the command live, the same request finishes the cut-short hand-over by announcing
  // revision 2 again.
  auto repeated = apply_transfer(dir(), request, true);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, CommandTransferStatus::Pending);
  EXPECT_EQ(repeated->revision, 1u);
  CommandStateReport announcing = only_report_of(id);
  EXPECT_EQ(announcing.revision, 2u);
  EXPECT_EQ(announcing.owner, kBob);
  ASSERT_TRUE(acknowledge(dir(), announcing));
  EXPECT_EQ(apply_transfer(dir(), request, true)->status, CommandTransferStatus::AlreadyTransferred);
  EXPECT_FALSE(check(dir(), id, kAlice.to_json()));
}

TEST_F(OwnershipTest, TransferRefusesRequestsOutsideItsScope) {
  const std::string id = start(kAlice);
  CommandOwner other_app = kBob;
  other_app.app_id = "other";
  CommandOwner other_subject = kBob;
  other_subject.subject_id = "other";
  CommandOwner split_agent = kBob;
  split_agent.agent_id = "agent";
  auto wrong_origin = transfer_of(id);
  // The origin must equal the source invocation recorded at persist.
  wrong_origin.origin_invocation_id = "someone-else";
  struct Case {
    std::string label;
    CommandTransferRequest request;
    std::string message;
  } cases[] = {
      {"expected owner", transfer_of(id, "r", kMallory, kBob), "command transfer expected owner mismatch"},
      {"app", transfer_of(id, "r", kAlice, other_app), "command transfer scope mismatch"},
      {"subject", transfer_of(id, "r", kAlice, other_subject), "command transfer scope mismatch"},
      {"agent", transfer_of(id, "r", kAlice, split_agent), "command transfer scope mismatch"},
      {"blank request", transfer_of(id, "  ", kAlice, kBob), "command transfer scope mismatch"},
      {"origin", wrong_origin, "command transfer origin mismatch"},
      {"id", transfer_of("not-a-uuid"), "invalid command identity"},
  };
  // Every refusal happens before any write, so the directory is byte for byte unchanged.
  auto before = snapshot(dir());
  for (const auto& c : cases) {
    auto answer = apply_transfer(dir(), c.request, true);
    ASSERT_FALSE(answer) << c.label;
    EXPECT_EQ(answer.error().message, c.message) << c.label;
  }
  EXPECT_EQ(snapshot(dir()), before);
}

TEST_F(OwnershipTest, TransferOfACommandThatDoesNotRunAnswersUnknownAndChangesNothing) {
  const std::string ended = start(kAlice);
  const std::string stopping = start(kAlice);
  // StopRequested's minimum revision is 2, so this command sits at revision 2.
  ASSERT_TRUE(report(dir(), stopping, CommandState::StopRequested, 2, false, std::nullopt, "user_requested",
                     output_of(stopping)));
  auto before = snapshot(dir());
  // An ended command not live here and a live command that is stopping both get Unknown with their
  // current owner and revision, and nothing is written.
  const std::pair<std::string, bool> cases[] = {{ended, false}, {stopping, true}};
  for (const auto& [id, live] : cases) {
    auto answer = apply_transfer(dir(), transfer_of(id), live);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, CommandTransferStatus::Unknown);
    EXPECT_EQ(answer->owner, kAlice);
    EXPECT_EQ(answer->revision, id == ended ? 1u : 2u);
  }
  EXPECT_EQ(snapshot(dir()), before);
}

TEST_F(OwnershipTest, CommitPublishesTheMarkerOnce) {
  const std::string id = random::uuid_v4();
  ASSERT_TRUE(commit(dir(), id));
  // A second commit finds the marker in place and still succeeds.
  ASSERT_TRUE(commit(dir(), id));
  EXPECT_EQ(test_support::read_file(temp_ / ("committed-command-" + id + ".json")), "durable-tree-terminal");
}

TEST_F(OwnershipTest, StoreReplacesDurablyAndNeedsAnExistingParent) {
  const std::string target = temp_ / "record.json";
  ASSERT_TRUE(store(target, nlohmann::json{{"b", 1}, {"a", 2}}));
  // The second store replaces the whole document instead of merging, and key order follows the
  // JSON object's sorting.
  ASSERT_TRUE(store(target, nlohmann::json{{"a", 3}}));
  EXPECT_EQ(test_support::read_file(target), R"({"a":3})");
  EXPECT_EQ(snapshot(dir()).size(), 1u) << "no temporary is left behind";
  // A missing parent directory is not created; the store is refused.
  auto orphan = store(temp_ / "missing/record.json", nlohmann::json::object());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "missing ledger parent");
}

TEST_F(OwnershipTest, RecoverSettlesEachCommandAndSkipsAnUnreadableOne) {
  // Ended durably, but the process died before its terminal report and marker.
  const std::string ended = start(kAlice);
  // The fields are id, cwd, output file, 6 bytes (the size of "hello\n"), preview size, exit code
  // 2 and no error, the same record persist_record writes.
  command_process::FinishedCommand finished{ended, "/work", output_of(ended), 6, 65536, 2, std::nullopt};
  // The finished record lies under "command-<id>.json" beside the ownership record.
  test_support::write_file(temp_ / ("command-" + ended + ".json"), command_process::encode(finished));
  const std::string lost = start(kAlice);
  const std::string broken = random::uuid_v4();
  // A record that cannot be parsed must not stop recover from settling the others.
  test_support::write_file(*path(dir(), broken), "{broken");
  acknowledge_all();

  ASSERT_TRUE(recover(dir()));
  CommandStateReport terminal = only_report_of(ended);
  EXPECT_EQ(terminal.state, CommandState::Terminal);
  // From the finished record comes Terminal at revision 3, with the recorded exit code 2 and the
  // tree counted as stopped, and the marker is published.
  EXPECT_EQ(terminal.revision, 3u);
  EXPECT_EQ(terminal.exit_code, 2);
  EXPECT_TRUE(terminal.tree_stopped);
  EXPECT_TRUE(std::filesystem::exists(temp_ / ("committed-command-" + ended + ".json")));
  CommandStateReport unknown = only_report_of(lost);
  EXPECT_EQ(unknown.state, CommandState::Unknown);
  // With no finished record, the lost command is reported Unknown with reason Fault at revision 4,
  // and its tree is not claimed stopped.
  EXPECT_EQ(unknown.revision, 4u);
  EXPECT_EQ(unknown.reason, CommandTerminationReason::Fault);
  EXPECT_FALSE(unknown.tree_stopped);

  auto open = unresolved(dir());
  ASSERT_TRUE(open);
  // Only the lost command stays open, with its output file and working directory; the ended one
  // has its marker, and the broken one is skipped.
  EXPECT_EQ(*open, (std::vector<Unresolved>{{lost, output_of(lost), "/work"}}));

  // A second start numbers nothing new; it only restores retired event files.
  auto before = snapshot(dir());
  // While the reports are still pending, recover writes nothing.
  ASSERT_TRUE(recover(dir()));
  EXPECT_EQ(snapshot(dir()), before);
  acknowledge_all();
  // After the event files are acknowledged and removed, recover writes them back, so the directory
  // again equals the earlier snapshot.
  ASSERT_TRUE(recover(dir()));
  EXPECT_EQ(snapshot(dir()), before);
}

}  // namespace
}  // namespace computer::tools::command_runner::ownership
