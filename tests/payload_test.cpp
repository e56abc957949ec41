/*
 * Tests how tool-execution events become a ToolExecutionPayload, how deadline texts map to epoch
 * milliseconds and when a deadline counts as elapsed, how settlement bodies are built, and how the
 * small JSON accessors report errors. Events are built by the JSON helpers below, passed through
 * ToolExecutionPayload::parse, and checked field by field or by their exact error message. The
 * settlement tests compare whole dumped strings. Those strings rely on nlohmann::json's default
 * object type, which keeps keys in sorted order.
 */
#include "tools/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using computer::tools::ToolExecutionPayload;
using nlohmann::json;
namespace payload = computer::tools::payload;
namespace tool_names = computer::tools::tool_names;

// 2024-01-01T00:00:00Z
constexpr std::uint64_t kNewYear2024 = 1'704'067'200'000;

// Sets threadId and agentId to the same value. A command tool trusts the owner only when both
// equal the payload's thread, so passing the payload's own thread gives a trusted owner and any
// other value gives an untrusted one.
json owner_of(const std::string& thread) {
  return json{{"appId", "app-1"}, {"subjectId", "subject-1"}, {"threadId", thread},
              {"agentId", thread}};
}

// A command invocation whose owner passes every trust check.
json command_payload() {
  // The payload appId must equal the owner's appId "app-1". CommandToolsNeedTheirOwnThreadAsOwner
  // alters either side to break that match.
  return json{{"invocationId", "inv-1"}, {"toolName", "computer.Directory.command"},
              {"threadId", "thread-1"},  {"appId", "app-1"},
              {"commandOwner", owner_of("thread-1")}, {"arguments", {{"command", "ls"}}}};
}

// Holds only what a file tool needs to parse: invocation id, a known tool name and a thread. There
// is no owner or appId.
json file_payload() {
  return json{{"invocationId", "inv-1"}, {"toolName", "computer.Directory.read_file"},
              {"threadId", "thread-1"}};
}

// Returns the marker "(parsed)" on success, so a test can check success and failure with the same
// string comparison. Every failure must also carry the code "execution_failed".
std::string parse_error(const json& event) {
  auto parsed = ToolExecutionPayload::parse(event);
  if (parsed) return "(parsed)";
  EXPECT_EQ(parsed.error().code, "execution_failed");
  return parsed.error().message;
}

// Uses a non-fatal expectation and then returns a default payload. A failed parse is therefore
// reported while the caller's later checks still run.
ToolExecutionPayload parsed(const json& event) {
  auto result = ToolExecutionPayload::parse(event);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result ? *result : ToolExecutionPayload{};
}

// An envelope whose "payload" member is an object is unwrapped. Fields are read from that inner
// object, and request keeps the inner object rather than the envelope.
TEST(PayloadParse, ReadsCamelCaseKeysFromEnvelopePayload) {
  json inner = command_payload();
  inner["workingDirectory"] = "/tmp/work";
  inner["computerId"] = "computer-9";
  inner["generation"] = 3;
  inner["token"] = "tok";
  inner["deadlineAt"] = "2024-01-01T00:00:00Z";
  // Written in snake_case because deadline_unix_ms has no camelCase spelling (see
  // DeadlineUnixMsHasOnlyTheSnakeCaseSpelling).
  inner["deadline_unix_ms"] = 17;
  json event{{"type", "computer.tool.execute"}, {"payload", inner}};

  ToolExecutionPayload p = parsed(event);
  EXPECT_EQ(p.invocation_id, "inv-1");
  EXPECT_EQ(p.tool_name, "computer.Directory.command");
  EXPECT_EQ(p.thread_id, "thread-1");
  EXPECT_EQ(p.arguments, (json{{"command", "ls"}}));
  EXPECT_EQ(p.working_directory, "/tmp/work");
  ASSERT_TRUE(p.command_owner);
  EXPECT_EQ(p.command_owner->subject_id, "subject-1");
  EXPECT_EQ(p.command_owner->agent_id, "thread-1");
  EXPECT_EQ(p.app_id, "app-1");
  EXPECT_EQ(p.computer_id, "computer-9");
  EXPECT_EQ(p.generation, 3u);
  EXPECT_EQ(p.token, "tok");
  EXPECT_EQ(p.deadline_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(p.deadline_unix_ms, 17u);
  EXPECT_EQ(p.request, inner) << "request is the payload object, not the envelope";
}

// Snake_case keys alone are enough to parse. A missing arguments member reads as JSON null, and
// without an envelope request is the whole source.
TEST(PayloadParse, ReadsSnakeCaseKeys) {
  json source{{"invocation_id", "inv-2"},
              {"tool_name", "computer.Command.stop"},
              {"thread_id", "t"},
              {"app_id", "app-1"},
              {"command_owner", owner_of("t")},
              {"working_directory", "/w"},
              {"computer_id", "c"},
              {"deadline_at", "2024-01-01T00:00:00Z"}};
  ToolExecutionPayload p = parsed(source);
  EXPECT_EQ(p.invocation_id, "inv-2");
  EXPECT_EQ(p.tool_name, "computer.Command.stop");
  EXPECT_EQ(p.thread_id, "t");
  EXPECT_EQ(p.app_id, "app-1");
  EXPECT_TRUE(p.command_owner);
  EXPECT_EQ(p.working_directory, "/w");
  EXPECT_EQ(p.computer_id, "c");
  EXPECT_EQ(p.deadline_at, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(p.arguments.is_null());
  EXPECT_EQ(p.request, source);
}

// A "payload" member that is not an object is ignored. The event itself is read, and it is kept
// whole as request.
TEST(PayloadParse, PayloadMemberThatIsNotAnObjectMeansTopLevel) {
  json event = file_payload();
  event["payload"] = "not an object";
  ToolExecutionPayload p = parsed(event);
  EXPECT_EQ(p.invocation_id, "inv-1");
  EXPECT_EQ(p.request, event);
}

// When the camelCase key is present, its value is used even if it has the wrong type, and the
// snake_case spelling is never consulted. A numeric invocationId therefore fails, and a non-object
// commandOwner fails even beside a valid command_owner.
TEST(PayloadParse, CamelCaseKeyWinsEvenWithTheWrongType) {
  json source = file_payload();
  source.erase("invocationId");
  source["invocationId"] = 7;
  source["invocation_id"] = "inv-snake";
  EXPECT_EQ(parse_error(source), "the event carries no invocationId");

  source = file_payload();
  source["workingDirectory"] = 5;
  source["working_directory"] = "/snake";
  source["appId"] = nullptr;
  source["app_id"] = "app-snake";
  source["deadlineAt"] = false;
  source["deadline_at"] = "2024-01-01T00:00:00Z";
  ToolExecutionPayload p = parsed(source);
  // Wrong-typed optional fields are not errors. working_directory falls back to an empty string,
  // while app_id and deadline_at become nullopt.
  EXPECT_EQ(p.working_directory, "");
  EXPECT_EQ(p.app_id, std::nullopt);
  EXPECT_EQ(p.deadline_at, std::nullopt);

  source = file_payload();
  source["commandOwner"] = "bogus";
  source["command_owner"] = owner_of("thread-1");
  EXPECT_EQ(parse_error(source), "invalid command owner");
}

// Each case fails at the first check it reaches, in this order: invocationId, toolName, threadId,
// tool lookup, owner. "no thread" has an unknown tool yet reports the thread, so threadId is
// checked before the lookup. "Read_file" shows that tool names match case-sensitively.
TEST(PayloadParse, FailuresInStepOrder) {
  struct Case {
    const char* name;
    json source;
    const char* message;
  };
  const Case cases[] = {
      {"empty object", json::object(), "the event carries no invocationId"},
      {"not an object", json::array({1, 2}), "the event carries no invocationId"},
      {"no tool", {{"invocationId", "i"}, {"threadId", "t"}}, "the event carries no toolName"},
      {"tool not a string",
       {{"invocationId", "i"}, {"toolName", 1}, {"threadId", "t"}},
       "the event carries no toolName"},
      {"no thread",
       {{"invocationId", "i"}, {"toolName", "nope"}},
       "the event carries no threadId"},
      {"unknown tool",
       {{"invocationId", "i"}, {"toolName", "computer.Directory.Read_file"}, {"threadId", "t"}},
       "unknown tool: computer.Directory.Read_file"},
      {"unknown tool before owner check",
       {{"invocationId", "i"}, {"toolName", "x"}, {"threadId", "t"}, {"commandOwner", 1}},
       "unknown tool: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.source), c.message) << c.name;
}

// Each name in kAll must parse. Command tools get command_payload because they demand a trusted
// owner, and the rest get file_payload.
TEST(PayloadParse, KnowsExactlyTheEightTools) {
  for (std::string_view name : tool_names::kAll) {
    json source = tool_names::is_command_tool(name) ? command_payload() : file_payload();
    source["toolName"] = std::string(name);
    EXPECT_EQ(parsed(source).tool_name, name);
  }
  EXPECT_TRUE(tool_names::is_command_tool("computer.Command.collect"));
  EXPECT_FALSE(tool_names::is_command_tool("computer.Directory.agents_read"));
}

// A file tool needs no owner, and an owner from another thread is accepted. A present owner must
// still be an object with string appId, subjectId, threadId and agentId and no other member. Null
// counts as present and fails.
TEST(PayloadParse, FileToolOwnerIsCheckedForShapeOnly) {
  EXPECT_EQ(parse_error(file_payload()), "(parsed)") << "a file tool needs no owner";

  json foreign = file_payload();
  foreign["commandOwner"] = owner_of("another-thread");
  EXPECT_EQ(parse_error(foreign), "(parsed)") << "a file tool's owner is not trust-checked";

  const json malformed[] = {
      nullptr,
      "owner",
      json{{"appId", "a"}, {"subjectId", "s"}, {"threadId", "t"}},
      json{{"appId", "a"}, {"subjectId", "s"}, {"threadId", "t"}, {"agentId", 4}},
      json{{"appId", "a"}, {"subjectId", "s"}, {"threadId", "t"}, {"agentId", "t"}, {"x", 1}},
  };
  for (const json& owner : malformed) {
    json source = file_payload();
    // Uses the snake_case key, which is read here because no camelCase commandOwner is present.
    source["command_owner"] = owner;
    EXPECT_EQ(parse_error(source), "invalid command owner") << owner.dump();
  }
}

// For command tools, agentId and the owner's threadId must equal the payload thread. appId and
// subjectId must not be blank, and subjectId must be at most 512 bytes. The payload appId must be
// a string equal to the owner's.
TEST(PayloadParse, CommandToolsNeedTheirOwnThreadAsOwner) {
  json no_owner = command_payload();
  no_owner.erase("commandOwner");
  EXPECT_EQ(parse_error(no_owner), "missing trusted command owner");

  struct Case {
    const char* name;
    const char* pointer;  // member to change
    // The discarded value is a sentinel meaning "erase this member" rather than a value to store.
    json value;           // new value; a discarded value removes it
  };
  const Case untrusted[] = {
      {"agent differs from thread", "/commandOwner/agentId", "other"},
      {"owner thread differs", "/commandOwner/threadId", "other"},
      {"blank app", "/commandOwner/appId", " \t\u3000"},
      {"blank subject", "/commandOwner/subjectId", "\u00a0\n"},
      {"subject 513 bytes", "/commandOwner/subjectId", std::string(513, 's')},
      {"payload app differs", "/appId", "app-2"},
      {"payload app missing", "/appId", json(json::value_t::discarded)},
      {"payload app not a string", "/appId", 1},
  };
  for (const Case& c : untrusted) {
    json source = command_payload();
    json::json_pointer pointer(c.pointer);
    // Erasing uses only the pointer's last token on the top-level object. That works for "/appId",
    // the only case here marked with a discarded value.
    if (c.value.is_discarded()) {
      source.erase(pointer.back());
    } else {
      source[pointer] = c.value;
    }
    EXPECT_EQ(parse_error(source), "invalid trusted command owner") << c.name;
  }

  // The thread and the owner match, but a thread made only of spaces is still rejected.
  json blank_thread = command_payload();
  blank_thread["threadId"] = "  ";
  blank_thread["commandOwner"] = owner_of("  ");
  EXPECT_EQ(parse_error(blank_thread), "invalid trusted command owner");

  json long_subject = command_payload();
  long_subject["commandOwner"]["subjectId"] = std::string(512, 's');
  // 512 bytes passes and 513 fails (above), so the limit is inclusive.
  EXPECT_EQ(parse_error(long_subject), "(parsed)") << "512 bytes is the limit, inclusive";

  // Collect and stop are command tools too, so a missing owner fails for them as well.
  for (const char* tool : {"computer.Command.collect", "computer.Command.stop"}) {
    json source = no_owner;
    source["toolName"] = tool;
    EXPECT_EQ(parse_error(source), "missing trusted command owner") << tool;
  }
}

// Only values nlohmann stores as integers of zero or more count. "5.0" and "5e0" parse as floats
// and are rejected, while UINT64_MAX is kept. Invalid values read as absent rather than failing,
// because parsed expects success.
TEST(PayloadParse, OnlyNonNegativeIntegersCount) {
  struct Case {
    json value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {json::parse("5"), 5},
      {json::parse("0"), 0},
      {json::parse("18446744073709551615"), UINT64_MAX},
      {json::parse("-1"), std::nullopt},
      {json::parse("1.5"), std::nullopt},
      {json::parse("5.0"), std::nullopt},
      {json::parse("5e0"), std::nullopt},
      {"5", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    json source = file_payload();
    source["generation"] = c.value;
    source["deadline_unix_ms"] = c.value;
    ToolExecutionPayload p = parsed(source);
    EXPECT_EQ(p.generation, c.expected) << c.value.dump();
    EXPECT_EQ(p.deadline_unix_ms, c.expected) << c.value.dump();
  }
}

// A camelCase deadlineUnixMs is ignored entirely, leaving the field absent.
TEST(PayloadParse, DeadlineUnixMsHasOnlyTheSnakeCaseSpelling) {
  json source = file_payload();
  source["deadlineUnixMs"] = 5;
  EXPECT_EQ(parsed(source).deadline_unix_ms, std::nullopt);
}

// Surrounding whitespace, including Unicode spaces, is trimmed, and a missing zone means UTC. A
// bare "." is accepted, and text after "Z" is ignored. Second 60 rolls into the next second, and
// separators are not checked. Example: "+01:60" is a 2-hour offset, so 02:00 local is 00:00 UTC.
TEST(Deadline, EqualInstants) {
  const char* texts[] = {
      "2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00+00:00",
      "2024-01-01T00:00:00.000+00:00",
      "2024-01-01T01:00:00+01:00",
      "2023-12-31T23:00:00-01:00",
      "2024-01-01T00:00:00.",
      "2024-01-01T00:00:00.Z",
      " \t2024-01-01T00:00:00Z\u3000\n",
      "2024-01-01T00:00:00Zanything after Z",
      "2023-12-31T23:59:60Z",      // a leap second is the next second
      "2024-01-01T00:30:00+00:30",
      "2024-01-01T02:00:00+01:60",  // minutes are not range-checked
      "2024_01_01x00/00/00Z",       // separators are not examined
  };
  for (const char* text : texts) {
    EXPECT_EQ(payload::parse_deadline(text), kNewYear2024) << text;
  }
}

// Fraction digits past the third are cut off, not rounded: ".999999999" gives 999, and ".05" gives
// 50. A day past the end of its month rolls forward, so 2023-02-29 equals 2023-03-01. The "-99:99"
// offset at the epoch adds 99 hours and 99 minutes, which is 356,400,000 + 5,940,000 ms.
TEST(Deadline, FractionsAndCalendar) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00.5Z", kNewYear2024 + 500},
      {"2024-01-01T00:00:00.05", kNewYear2024 + 50},
      {"2024-01-01T00:00:00.123456Z", kNewYear2024 + 123},
      {"2024-01-01T00:00:00.999999999+00:00", kNewYear2024 + 999},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.001Z", 1},
      {"2000-02-29T00:00:00Z", 951'782'400'000},
      {"2023-02-29T00:00:00Z", 1'677'628'800'000},  // = 2023-03-01
      {"2024-02-30T00:00:00Z", 1'709'251'200'000},  // = 2024-03-01
      {"2100-03-01T00:00:00Z", 4'107'542'400'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"1970-01-01T00:00:00-99:99", 99 * 3'600'000ull + 99 * 60'000ull},
  };
  for (const Case& c : cases) EXPECT_EQ(payload::parse_deadline(c.text), c.expected) << c.text;
}

// Rejected texts include anything under 19 bytes and non-digits at digit positions. Also rejected:
// month outside 1-12, day outside 1-31, hour 24, minute 60, second 61, and a zone other than "Z",
// "+hh:mm" or "-hh:mm" placed directly after the seconds or fraction. A result before the epoch
// fails too. A two-byte character shifts every later field out of place.
TEST(Deadline, UnparseableTexts) {
  const char* texts[] = {
      "",
      "tomorrow",
      "2024-01-01T00:00:0",         // 18 bytes
      "2024-01-01",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:61Z",
      "2024-01-01T00:00:00X",
      "2024-01-01T00:00:00 Z",      // zone designator must follow directly
      "2024-01-01T00:00:00.5X",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+1:00",
      "2024-01-01T00:00:00+01:0",
      "2024-01-01T00:00:00-aa:00",
      "+024-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "2024\xC3\xA9" "01-01T00:00:00Z",  // a two-byte character as separator
      "1970-01-01T00:00:00+00:01",  // before the epoch
      "1969-12-31T23:59:59Z",
      "2024-01-01T00:00:00\xFF",    // invalid UTF-8 where the zone stands
  };
  for (const char* text : texts) {
    EXPECT_EQ(payload::parse_deadline(text), std::nullopt) << text;
  }
}

// Builds a payload that carries nothing but the two deadline fields, since deadline_elapsed is the
// only thing under test.
ToolExecutionPayload with_deadlines(std::optional<std::string> at, std::optional<std::uint64_t> ms) {
  ToolExecutionPayload p;
  p.deadline_at = std::move(at);
  p.deadline_unix_ms = ms;
  return p;
}

// A deadline has elapsed once now is at or past it, and with no deadline it never elapses.
// deadline_at decides whenever present, even against deadline_unix_ms. An unparseable deadline_at
// counts as already elapsed, even at clock zero.
TEST(Deadline, Elapsed) {
  struct Case {
    const char* name;
    ToolExecutionPayload payload;
    std::uint64_t now;
    bool elapsed;
  };
  const Case cases[] = {
      {"no deadline", with_deadlines(std::nullopt, std::nullopt), UINT64_MAX, false},
      {"unix ms not reached", with_deadlines(std::nullopt, 100), 99, false},
      {"unix ms reached", with_deadlines(std::nullopt, 100), 100, true},
      {"unix ms zero at clock zero", with_deadlines(std::nullopt, 0), 0, true},
      {"at not reached", with_deadlines("2024-01-01T00:00:00Z", std::nullopt), kNewYear2024 - 1,
       false},
      {"at reached", with_deadlines("2024-01-01T00:00:00Z", std::nullopt), kNewYear2024, true},
      {"at decides over unix ms (future)", with_deadlines("2024-01-01T00:00:00Z", 0),
       kNewYear2024 - 1, false},
      {"at decides over unix ms (past)", with_deadlines("2024-01-01T00:00:00Z", UINT64_MAX),
       kNewYear2024, true},
      {"unparseable at", with_deadlines("not a date", UINT64_MAX), 0, true},
      {"month 13", with_deadlines("2024-13-01T00:00:00Z", std::nullopt), 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.payload.deadline_elapsed(c.now), c.elapsed) << c.name;
}

// now_unix_ms reads the wall clock in milliseconds since the epoch, so any current time exceeds
// the 2024 constant.
TEST(Deadline, WallClockIsAfterTheEpoch) {
  EXPECT_GT(payload::now_unix_ms(), kNewYear2024);
}

// Sets only the three identity fields that every settlement body echoes.
ToolExecutionPayload for_tool(std::string_view tool) {
  ToolExecutionPayload p;
  p.invocation_id = "inv-1";
  p.tool_name = std::string(tool);
  p.thread_id = "thread-1";
  return p;
}

// Every body has invocation_id, thread_id, outcome, termination and exit_code. Status "completed"
// becomes "exited", "execution_uncertain" is kept, and "error" or a null outcome becomes "error".
// exit_code comes from result.value.exitCode only for completed command and collect calls. app_id
// appears only when set, and generation and token appear together only for a nonzero generation
// and a non-empty token.
TEST(SettlementBody, ExactJson) {
  const json completed_run = json::parse(
      R"({"result":{"value":{"exitCode":3,"output":"x"}},"status":"completed"})");
  const json completed_read = json::parse(R"({"result":{"value":"text"},"status":"completed"})");
  const json uncertain = json::parse(R"({"error":"gone","status":"execution_uncertain"})");
  const json failure = json::parse(R"({"error":"boom","status":"error"})");

  ToolExecutionPayload fenced = for_tool(tool_names::kCommand);
  fenced.app_id = "app-1";
  fenced.generation = 7;
  fenced.token = "tok";

  ToolExecutionPayload zero_generation = for_tool(tool_names::kReadFile);
  zero_generation.generation = 0;
  zero_generation.token = "tok";

  ToolExecutionPayload empty_token = for_tool(tool_names::kReadFile);
  empty_token.generation = 4;
  empty_token.token = "";

  ToolExecutionPayload generation_only = for_tool(tool_names::kReadFile);
  generation_only.generation = 4;

  struct Case {
    const char* name;
    ToolExecutionPayload payload;
    json outcome;
    const char* body;
  };
  const Case cases[] = {
      {"completed command with fencing pair and app", fenced, completed_run,
       R"({"app_id":"app-1","exit_code":3,"generation":7,"invocation_id":"inv-1",)"
       R"("outcome":{"result":{"value":{"exitCode":3,"output":"x"}},"status":"completed"},)"
       R"("termination":"exited","thread_id":"thread-1","token":"tok"})"},
      {"completed collect reports exit code", for_tool(tool_names::kCommandCollect),
       completed_run,
       R"({"exit_code":3,"invocation_id":"inv-1","outcome":{"result":{"value":{"exitCode":3,)"
       R"("output":"x"}},"status":"completed"},"termination":"exited","thread_id":"thread-1"})"},
      {"completed command without exit code", for_tool(tool_names::kCommand), completed_read,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"result":{"value":"text"},)"
       R"("status":"completed"},"termination":"exited","thread_id":"thread-1"})"},
      {"stop reports no exit code", for_tool(tool_names::kCommandStop), completed_run,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"result":{"value":{"exitCode":3,)"
       R"("output":"x"}},"status":"completed"},"termination":"exited","thread_id":"thread-1"})"},
      {"failed command", for_tool(tool_names::kCommand), failure,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"error":"boom","status":"error"},)"
       R"("termination":"error","thread_id":"thread-1"})"},
      {"uncertain", for_tool(tool_names::kCommand), uncertain,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"error":"gone",)"
       R"("status":"execution_uncertain"},"termination":"execution_uncertain",)"
       R"("thread_id":"thread-1"})"},
      {"null outcome", for_tool(tool_names::kReadFile), nullptr,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":null,"termination":"error",)"
       R"("thread_id":"thread-1"})"},
      {"generation 0 drops the pair", zero_generation, completed_read,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"result":{"value":"text"},)"
       R"("status":"completed"},"termination":"exited","thread_id":"thread-1"})"},
      {"empty token drops the pair", empty_token, completed_read,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"result":{"value":"text"},)"
       R"("status":"completed"},"termination":"exited","thread_id":"thread-1"})"},
      {"generation without token", generation_only, completed_read,
       R"({"exit_code":null,"invocation_id":"inv-1","outcome":{"result":{"value":"text"},)"
       R"("status":"completed"},"termination":"exited","thread_id":"thread-1"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload::settlement_body(c.payload, c.outcome).dump(), c.body) << c.name;
  }
}

// A parsed generation of -1 is absent, so the fencing pair is omitted even though a token is
// present.
TEST(SettlementBody, ParsedGenerationOfMinusOneIsAbsent) {
  json source = file_payload();
  source["generation"] = -1;
  source["token"] = "tok";
  json body = payload::settlement_body(parsed(source), nullptr);
  EXPECT_FALSE(body.contains("generation"));
  EXPECT_FALSE(body.contains("token"));
}

// A receipt is returned only from an object whose receipt member is a string. "recorded" counts
// only as the boolean true; a string, number or non-object does not.
TEST(SettlementAnswer, ReceiptAndRecorded) {
  EXPECT_EQ(payload::settlement_receipt(json{{"receipt", "r-1"}}), "r-1");
  EXPECT_EQ(payload::settlement_receipt(json{{"receipt", 1}}), std::nullopt);
  EXPECT_EQ(payload::settlement_receipt(json::object()), std::nullopt);
  EXPECT_EQ(payload::settlement_receipt(json("receipt")), std::nullopt);

  EXPECT_TRUE(payload::receipt_recorded(json{{"recorded", true}}));
  EXPECT_FALSE(payload::receipt_recorded(json{{"recorded", false}}));
  EXPECT_FALSE(payload::receipt_recorded(json{{"recorded", "true"}}));
  EXPECT_FALSE(payload::receipt_recorded(json{{"recorded", 1}}));
  EXPECT_FALSE(payload::receipt_recorded(json::array()));
}

// Error messages name the key, or the label for labeled_integer, along with the required minimum.
// The float 5.0 fails the integer check, and record rejects non-objects with the code
// "execution_failed".
TEST(Accessors, MessagesNameTheKeyOrLabel) {
  const json args = json::parse(R"({"s":"x","n":5,"f":5.0,"neg":-2,"obj":{}})");

  EXPECT_EQ(payload::text(args, "s"), "x");
  EXPECT_EQ(payload::text(args, "n").error().message, "n must be a string");
  EXPECT_EQ(payload::text(args, "missing").error().message, "missing must be a string");

  EXPECT_EQ(payload::integer(args, "n", 1), 5u);
  EXPECT_EQ(payload::integer(args, "n", 6).error().message, "n must be an integer >= 6");
  for (const char* key : {"f", "neg", "s", "missing"}) {
    EXPECT_EQ(payload::integer(args, key, 0).error().message,
              std::string(key) + " must be an integer >= 0");
  }
  EXPECT_EQ(payload::labeled_integer(args, "f", "options.limit", 1).error().message,
            "options.limit must be an integer >= 1");

  EXPECT_TRUE(payload::record(args["obj"], "opts").has_value());
  auto not_record = payload::record(args["s"], "opts");
  EXPECT_EQ(not_record.error().message, "opts must be an object");
  EXPECT_EQ(not_record.error().code, "execution_failed");
}

}  // namespace
