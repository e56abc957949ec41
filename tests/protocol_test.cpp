/*
 * These tests pin down the wire contract of the protocol module: `decode<T>` turns JSON text into
 * a record or into an exact error string, and `to_json` plus `dump` produce exact compact text.
 * They also cover enumeration spellings, the fixed set of operation names, the shapes of
 * management outcomes, and how an incoming event is classified and its payload found. Helpers
 * build one-change variants of a base record by parsing it, editing the value and dumping it
 * again, so each case differs from a known-good text in a single way. Decode cases are
 * table-driven: an empty expected error means the text must be accepted.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace protocol = computer::protocol;
using nlohmann::json;

// The canonical owner object. `owner()` with no suffix builds the same four strings, so a decoded
// copy of this text must compare equal to `owner()`.
constexpr const char* kOwner = R"({"appId":"app","subjectId":"sub","threadId":"thr","agentId":"agt"})";
// The tail of the unknown-field error for an owner. It lists the four camelCase keys. It is reused
// for owners nested inside other records, which shows that a nested error carries no path prefix.
constexpr const char* kOwnerFields = "expected one of `appId`, `subjectId`, `threadId`, `agentId`";
// The tail of the unknown-variant error for a termination reason. The same seven spellings are
// expected whether the reason sits in a stop request or in a state report.
constexpr const char* kReasons =
    "expected one of `user_requested`, `owner_idle`, `idle_reclaim`, `budget_exhausted`, `output_quota`, "
    "`shutdown`, `fault`";

// Appends `suffix` to each of the four base strings. For example, `owner("2")` gives `app2`,
// `sub2`, `thr2` and `agt2`, a second owner that differs in every member, which the transfer tests
// use as the new owner.
protocol::CommandOwner owner(std::string suffix = "") {
  return {.app_id = "app" + suffix, .subject_id = "sub" + suffix, .thread_id = "thr" + suffix,
          .agent_id = "agt" + suffix};
}

// Builds a JSON object text: the object `base` with `edit` applied.
std::string edited(const char* base, const std::function<void(json&)>& edit) {
  // Re-parsing into `nlohmann::json` stores keys in a sorted map, so the dumped text no longer
  // keeps the base's key order; the decoder must not depend on order. An object also holds one
  // value per key, so a repeated key cannot be produced here, which is why that case is written as
  // literal text.
  json value = json::parse(base);
  edit(value);
  return value.dump();
}

// A state report with every one of its twelve keys present. The cursor is the string "17", not a
// number, and the exit code -2 is negative, so the signed path is exercised.
const std::string kReport = std::string(R"({"event_id":"e1","command_id":"c1","origin_invocation_id":"i1","owner":)") +
                            kOwner +
                            R"(,"revision":3,"stable_key":"k1","cursor":"17","state":"terminal","tree_stopped":true,)"
                            R"("exit_code":-2,"reason":"owner_idle","output_file":"/tmp/out"})";

// Shorthand for a one-change variant of the full state report.
std::string report_with(const std::function<void(json&)>& edit) { return edited(kReport.c_str(), edit); }

// The decoder's error text, or "" when the record decodes.
template <typename T>
std::string error_of(std::string_view text) {
  // Collapses the decode result to a single string so that rows of different record types fit one
  // table. A success becomes "" and a failure becomes the decoder's message.
  auto decoded = protocol::decode<T>(text);
  return decoded ? "" : decoded.error();
}

// One table row: a label shown on failure, a type-erased decoder, the input text, and the exact
// expected error.
struct DecodeCase {
  const char* name;
  // Held as a `std::function` so that `error_of` instantiations for different record types share
  // one element type.
  std::function<std::string(std::string_view)> decode;
  std::string text;
  std::string error;  // empty: accepted
};

// Every strict record rejects unknown, missing, repeated and mistyped keys with an exact message,
// while lenient records ignore extra keys. Messages name the offending value and the expected
// type, for example "invalid type: integer `5`, expected a string".
TEST(ProtocolDecode, AcceptsAndRefusesWithReaderTexts) {
  // Each is a pointer to a template instantiation, converted to `std::function` when placed in a
  // `DecodeCase`.
  auto owner_error = error_of<protocol::CommandOwner>;
  auto stop_error = error_of<protocol::CommandStopRequest>;
  auto stop_owner_error = error_of<protocol::CommandStopOwnerRequest>;
  auto transfer_error = error_of<protocol::CommandTransferRequest>;
  auto report_error = error_of<protocol::CommandStateReport>;
  auto ack_error = error_of<protocol::CommandEventAck>;
  auto recovery_error = error_of<protocol::CommandRecovery>;
  auto management_error = error_of<protocol::ManagementRequest>;
  auto activate_error = error_of<protocol::ActivateResponse>;
  auto environment_error = error_of<protocol::EnvironmentReport>;
  auto result_error = error_of<protocol::ManagementResult>;
  // A valid stop request, built by embedding the canonical owner. The edited rows below derive
  // from it.
  const std::string stop = std::string(R"({"request_id":"r","command_id":"c","owner":)") + kOwner +
                           R"(,"reason":"user_requested"})";
  // A valid stop-owner request. It has no `command_id`, so adding one is an unknown-field error.
  const std::string stop_owner = std::string(R"({"request_id":"r","owner":)") + kOwner + R"(,"reason":"fault"})";
  // A valid transfer request whose expected and new owners are the same canonical owner. Both
  // nested owners are checked strictly.
  const std::string transfer = std::string(R"({"request_id":"r","command_id":"c","origin_invocation_id":"i",)") +
                               R"("expected_owner":)" + kOwner + R"(,"new_owner":)" + kOwner + "}";

  // Integer range rows are notable. A revision of 4294967295 is accepted but 4294967296 and -1
  // fail as "expected u32", and 1.5 fails as a floating-point type. An exit code of -2147483648 is
  // accepted and 2147483648 fails as "expected i32". In the transfer row that adds `owner` with a
  // null value, the unknown-key error is reported rather than a type error. An unrecognised
  // management operation still decodes, because `operation` is checked only as a string.
  const std::vector<DecodeCase> cases = {
      // CommandOwner: strict, all four required.
      {"owner", owner_error, kOwner, ""},
      {"owner extra key", owner_error, edited(kOwner, [](json& v) { v["note"] = "x"; }),
       std::string("unknown field `note`, ") + kOwnerFields},
      {"owner missing key", owner_error, edited(kOwner, [](json& v) { v.erase("agentId"); }),
       "missing field `agentId`"},
      {"owner number", owner_error, edited(kOwner, [](json& v) { v["appId"] = 5; }),
       "invalid type: integer `5`, expected a string"},
      {"owner null member", owner_error, edited(kOwner, [](json& v) { v["threadId"] = nullptr; }),
       "invalid type: null, expected a string"},
      {"owner not an object", owner_error, R"("app")", R"(invalid type: string "app", expected struct CommandOwner)"},
      {"owner array", owner_error, R"(["a","s","t","g"])", "invalid type: sequence, expected struct CommandOwner"},
      {"owner repeated key", owner_error, R"({"appId":"a","appId":"b","subjectId":"s","threadId":"t","agentId":"g"})",
       "duplicate field `appId`"},

      // CommandStopRequest: strict.
      {"stop", stop_error, stop, ""},
      {"stop extra key", stop_error, edited(stop.c_str(), [](json& v) { v["note"] = "x"; }),
       "unknown field `note`, expected one of `request_id`, `command_id`, `owner`, `reason`"},
      {"stop missing owner", stop_error, edited(stop.c_str(), [](json& v) { v.erase("owner"); }),
       "missing field `owner`"},
      {"stop owner with extra key", stop_error, edited(stop.c_str(), [](json& v) { v["owner"]["x"] = 1; }),
       std::string("unknown field `x`, ") + kOwnerFields},
      {"stop reason in another case", stop_error,
       edited(stop.c_str(), [](json& v) { v["reason"] = "User_Requested"; }),
       std::string("unknown variant `User_Requested`, ") + kReasons},
      {"stop reason not a string", stop_error, edited(stop.c_str(), [](json& v) { v["reason"] = true; }),
       "invalid type: boolean `true`, expected a string"},
      {"stop reason null", stop_error, edited(stop.c_str(), [](json& v) { v["reason"] = nullptr; }),
       "invalid type: null, expected a string"},

      // CommandStopOwnerRequest: strict, three keys.
      {"stop owner", stop_owner_error, stop_owner, ""},
      {"stop owner with command id", stop_owner_error,
       edited(stop_owner.c_str(), [](json& v) { v["command_id"] = "c"; }),
       "unknown field `command_id`, expected one of `request_id`, `owner`, `reason`"},
      {"stop owner missing reason", stop_owner_error, edited(stop_owner.c_str(), [](json& v) { v.erase("reason"); }),
       "missing field `reason`"},

      // CommandTransferRequest: strict, five keys.
      {"transfer", transfer_error, transfer, ""},
      {"transfer missing new owner", transfer_error, edited(transfer.c_str(), [](json& v) { v.erase("new_owner"); }),
       "missing field `new_owner`"},
      {"transfer extra key", transfer_error, edited(transfer.c_str(), [](json& v) { v["owner"] = nullptr; }),
       "unknown field `owner`, expected one of `request_id`, `command_id`, `origin_invocation_id`, "
       "`expected_owner`, `new_owner`"},
      {"transfer owner missing key", transfer_error,
       edited(transfer.c_str(), [](json& v) { v["expected_owner"].erase("subjectId"); }),
       "missing field `subjectId`"},

      // CommandStateReport: strict; exit_code and reason may be absent or null.
      {"report", report_error, kReport, ""},
      {"report without exit code and reason", report_error, report_with([](json& v) {
         // Both optional members are removed entirely. Absence must decode as well as an explicit
         // null.
         v.erase("exit_code");
         v.erase("reason");
       }),
       ""},
      {"report with null exit code and reason", report_error, report_with([](json& v) {
         // Explicit nulls are the other accepted form for the two optional members.
         v["exit_code"] = nullptr;
         v["reason"] = nullptr;
       }),
       ""},
      {"report extra key", report_error, report_with([](json& v) { v["pid"] = 1; }),
       "unknown field `pid`, expected one of `event_id`, `command_id`, `origin_invocation_id`, `owner`, "
       "`revision`, `stable_key`, `cursor`, `state`, `tree_stopped`, `exit_code`, `reason`, `output_file`"},
      {"report missing cursor", report_error, report_with([](json& v) { v.erase("cursor"); }),
       "missing field `cursor`"},
      {"report missing tree_stopped", report_error, report_with([](json& v) { v.erase("tree_stopped"); }),
       "missing field `tree_stopped`"},
      {"report state in upper case", report_error, report_with([](json& v) { v["state"] = "RUNNING"; }),
       "unknown variant `RUNNING`, expected one of `running`, `stop_requested`, `terminal`, `unknown`"},
      {"report reason unknown", report_error, report_with([](json& v) { v["reason"] = "bored"; }),
       std::string("unknown variant `bored`, ") + kReasons},
      {"report largest revision", report_error, report_with([](json& v) { v["revision"] = 4294967295u; }), ""},
      {"report revision too large", report_error, report_with([](json& v) { v["revision"] = 4294967296u; }),
       "invalid value: integer `4294967296`, expected u32"},
      {"report negative revision", report_error, report_with([](json& v) { v["revision"] = -1; }),
       "invalid value: integer `-1`, expected u32"},
      {"report fractional revision", report_error, report_with([](json& v) { v["revision"] = 1.5; }),
       "invalid type: floating point `1.5`, expected u32"},
      {"report smallest exit code", report_error, report_with([](json& v) { v["exit_code"] = -2147483648LL; }), ""},
      {"report exit code too large", report_error, report_with([](json& v) { v["exit_code"] = 2147483648LL; }),
       "invalid value: integer `2147483648`, expected i32"},
      {"report exit code as text", report_error, report_with([](json& v) { v["exit_code"] = "1"; }),
       R"(invalid type: string "1", expected i32)"},
      {"report tree_stopped as text", report_error, report_with([](json& v) { v["tree_stopped"] = "true"; }),
       R"(invalid type: string "true", expected a boolean)"},
      {"report owner not an object", report_error, report_with([](json& v) { v["owner"] = json::array(); }),
       "invalid type: sequence, expected struct CommandOwner"},

      // CommandEventAck: strict.
      {"ack", ack_error, R"({"stable_key":"k","command_id":"c","revision":2})", ""},
      {"ack extra key", ack_error, R"({"stable_key":"k","command_id":"c","revision":2,"ok":true})",
       "unknown field `ok`, expected one of `stable_key`, `command_id`, `revision`"},
      {"ack missing revision", ack_error, R"({"stable_key":"k","command_id":"c"})", "missing field `revision`"},

      // CommandRecovery.
      {"recovery empty", recovery_error, R"({"commands":[]})", ""},
      {"recovery one report", recovery_error, R"({"commands":[)" + kReport + "]}", ""},
      {"recovery bad report", recovery_error,
       R"({"commands":[)" + report_with([](json& v) { v.erase("event_id"); }) + "]}", "missing field `event_id`"},
      {"recovery commands not a list", recovery_error, R"({"commands":{}})",
       "invalid type: map, expected a sequence"},
      {"recovery missing commands", recovery_error, "{}", "missing field `commands`"},

      // ManagementRequest: lenient, params optional.
      {"management with extra key", management_error,
       R"({"requestId":"r","operation":"files-list","workingDirectory":"/w","params":{},"extra":1})", ""},
      {"management without params", management_error,
       R"({"requestId":"r","operation":"files-list","workingDirectory":"/w"})", ""},
      {"management unknown operation still decodes", management_error,
       R"({"requestId":"r","operation":"format-disk","workingDirectory":"/w"})", ""},
      {"management without working directory", management_error, R"({"requestId":"r","operation":"files-list"})",
       "missing field `workingDirectory`"},
      {"management request id not a string", management_error,
       R"({"requestId":7,"operation":"files-list","workingDirectory":"/w"})",
       "invalid type: integer `7`, expected a string"},
      {"management not an object", management_error, "null",
       "invalid type: null, expected struct ManagementRequest"},

      // ActivateResponse: lenient.
      {"activation with extra key", activate_error, R"({"computer_id":"c","credential":"s","server":"x"})", ""},
      {"activation missing credential", activate_error, R"({"computer_id":"c"})", "missing field `credential`"},
      {"activation credential number", activate_error, R"({"computer_id":"c","credential":1})",
       "invalid type: integer `1`, expected a string"},

      // EnvironmentReport: lenient; absent optional members read as null.
      {"environment minimal", environment_error, R"({"revision":1})", ""},
      {"environment os number", environment_error, R"({"revision":1,"os":1})",
       "invalid type: integer `1`, expected a string"},
      {"environment missing revision", environment_error, R"({"os":"macos"})", "missing field `revision`"},

      // ManagementResult: the outcome must be an object.
      {"management result", result_error,
       R"({"requestId":"r","operation":"file-stat","outcome":{"status":"completed","result":1},"completedAt":"t"})",
       ""},
      {"management result outcome text", result_error,
       R"({"requestId":"r","operation":"file-stat","outcome":"done","completedAt":"t"})",
       R"(invalid type: string "done", expected a map)"},
  };
  // The label and input are streamed on failure, so a broken row is identifiable among the many
  // rows sharing one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.text), c.error) << c.name << ": " << c.text;
  }
}

// Text that is not even complete JSON fails before any record check. The message comes from the
// JSON parser, whose errors contain "parse error".
TEST(ProtocolDecode, UnparsableTextGivesTheParserText) {
  auto decoded = protocol::decode<protocol::CommandOwner>("{\"appId\":");
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("parse error"), std::string::npos) << decoded.error();
}

// Decoded members hold exactly the values written on the wire, including the nested owner, the
// enumerations and the optional members.
TEST(ProtocolDecode, DecodedValuesAreTheWireValues) {
  auto report = protocol::decode<protocol::CommandStateReport>(kReport);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->event_id, "e1");
  // The canonical owner text decodes to the same four strings that `owner()` builds.
  EXPECT_EQ(report->owner, owner());
  EXPECT_EQ(report->revision, 3u);
  // The cursor stays text; it is not converted to a number.
  EXPECT_EQ(report->cursor, "17");
  EXPECT_EQ(report->state, protocol::CommandState::Terminal);
  EXPECT_TRUE(report->tree_stopped);
  // The exit code is an optional `int`. The negative wire value -2 comes through unchanged.
  EXPECT_EQ(report->exit_code, -2);
  EXPECT_EQ(report->reason, protocol::CommandTerminationReason::OwnerIdle);
  EXPECT_EQ(report->output_file, "/tmp/out");

  // One optional member is removed and the other is set to null. Both must come out as
  // `std::nullopt`, so the two wire forms are indistinguishable after decoding.
  auto bare = protocol::decode<protocol::CommandStateReport>(report_with([](json& v) {
    v.erase("exit_code");
    v["reason"] = nullptr;
  }));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->exit_code, std::nullopt);
  EXPECT_EQ(bare->reason, std::nullopt);

  // The unknown `note` key is ignored for this lenient record. With `params` absent, the member
  // holds a JSON null rather than failing.
  auto request = protocol::decode<protocol::ManagementRequest>(
      R"({"requestId":"r","operation":"files-list","workingDirectory":"/w","note":1})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->request_id, "r");
  EXPECT_EQ(request->operation, "files-list");
  EXPECT_EQ(request->working_directory, "/w");
  EXPECT_TRUE(request->params.is_null());

  // `params` is kept as an arbitrary JSON value, nested arrays included, compared structurally
  // with the wire text.
  auto with_params = protocol::decode<protocol::ManagementRequest>(
      R"({"requestId":"r","operation":"file-read","workingDirectory":"/w","params":{"path":"a","n":[1]}})");
  ASSERT_TRUE(with_params) << with_params.error();
  EXPECT_EQ(with_params->params, json::parse(R"({"path":"a","n":[1]})"));

  // An explicit null shell and an absent home directory both decode to `std::nullopt`. The one
  // string member that is present is kept.
  auto environment = protocol::decode<protocol::EnvironmentReport>(R"({"revision":1,"shell":null,"os":"macos"})");
  ASSERT_TRUE(environment) << environment.error();
  EXPECT_EQ(environment->os, "macos");
  EXPECT_EQ(environment->shell, std::nullopt);
  EXPECT_EQ(environment->home_directory, std::nullopt);
}

// Owner equality compares all four members. Changing any single one breaks equality.
TEST(ProtocolOwner, EqualOnlyWhenAllFourStringsAreEqual) {
  EXPECT_EQ(owner(), owner());
  for (auto change : {&protocol::CommandOwner::app_id, &protocol::CommandOwner::subject_id,
                      &protocol::CommandOwner::thread_id, &protocol::CommandOwner::agent_id}) {
    auto other = owner();
    // Each pass uses a pointer to a different member, so exactly one string gains an "x" while the
    // other three stay equal.
    other.*change += "x";
    EXPECT_NE(owner(), other);
  }
}

// A non-terminal report: stop requested, tree still running, and both optional members empty. It
// is the base for the encode and round-trip tests.
protocol::CommandStateReport sample_report() {
  return {.event_id = "e1", .command_id = "c1", .origin_invocation_id = "i1", .owner = owner(), .revision = 3,
          .stable_key = "k1", .cursor = "17", .state = protocol::CommandState::StopRequested, .tree_stopped = false,
          .exit_code = std::nullopt, .reason = std::nullopt, .output_file = "/tmp/out"};
}

// `to_json` yields an `ordered_json` that keeps members in declaration order, and `dump` writes
// compact text with no spaces. Empty optional members are written as explicit `null` rather than
// left out, as the stop-requested report and the environment report show.
TEST(ProtocolEncode, WritesEveryMemberInDeclarationOrder) {
  const std::string owner_json = R"({"appId":"app","subjectId":"sub","threadId":"thr","agentId":"agt"})";
  auto report = sample_report();
  auto finished = report;
  finished.state = protocol::CommandState::Terminal;
  finished.tree_stopped = true;
  finished.exit_code = -1;
  finished.reason = protocol::CommandTerminationReason::BudgetExhausted;

  // The management result's outcome comes out with keys sorted ("error" before "status", "code"
  // before "message"), because outcomes are plain JSON values. A default `CommandStopResult` has
  // empty strings and the "pending" status. `event_envelope` wraps a payload under "type" and
  // "payload".
  const std::vector<std::pair<nlohmann::ordered_json, std::string>> cases = {
      {protocol::ActivationRequest{.activation_code = "AB-12", .hostname = "mac", .home_directory = "/Users/a"}
           .to_json(),
       R"({"activation_code":"AB-12","hostname":"mac","home_directory":"/Users/a"})"},
      {protocol::ActivateResponse{.computer_id = "c", .credential = "s"}.to_json(),
       R"({"computer_id":"c","credential":"s"})"},
      {owner().to_json(), owner_json},
      {report.to_json(),
       R"({"event_id":"e1","command_id":"c1","origin_invocation_id":"i1","owner":)" + owner_json +
           R"(,"revision":3,"stable_key":"k1","cursor":"17","state":"stop_requested","tree_stopped":false,)"
           R"("exit_code":null,"reason":null,"output_file":"/tmp/out"})"},
      {finished.to_json(),
       R"({"event_id":"e1","command_id":"c1","origin_invocation_id":"i1","owner":)" + owner_json +
           R"(,"revision":3,"stable_key":"k1","cursor":"17","state":"terminal","tree_stopped":true,)"
           R"("exit_code":-1,"reason":"budget_exhausted","output_file":"/tmp/out"})"},
      {protocol::CommandEventAck{.stable_key = "k", .command_id = "c", .revision = 4294967295u}.to_json(),
       R"({"stable_key":"k","command_id":"c","revision":4294967295})"},
      {protocol::CommandRecovery{}.to_json(), R"({"commands":[]})"},
      {protocol::CommandStopRequest{.request_id = "r", .command_id = "c", .owner = owner(),
                                    .reason = protocol::CommandTerminationReason::OutputQuota}
           .to_json(),
       R"({"request_id":"r","command_id":"c","owner":)" + owner_json + R"(,"reason":"output_quota"})"},
      {protocol::CommandStopOwnerRequest{.request_id = "r", .owner = owner(),
                                         .reason = protocol::CommandTerminationReason::IdleReclaim}
           .to_json(),
       R"({"request_id":"r","owner":)" + owner_json + R"(,"reason":"idle_reclaim"})"},
      {protocol::CommandTransferRequest{.request_id = "r", .command_id = "c", .origin_invocation_id = "i",
                                        .expected_owner = owner(), .new_owner = owner("2")}
           .to_json(),
       R"({"request_id":"r","command_id":"c","origin_invocation_id":"i","expected_owner":)" + owner_json +
           R"(,"new_owner":{"appId":"app2","subjectId":"sub2","threadId":"thr2","agentId":"agt2"}})"},
      {protocol::CommandStopResult{.request_id = "r", .command_id = "c",
                                   .status = protocol::CommandStopStatus::AlreadyFinished}
           .to_json(),
       R"({"request_id":"r","command_id":"c","status":"already_finished"})"},
      {protocol::CommandTransferResult{.request_id = "r", .command_id = "c", .origin_invocation_id = "i",
                                       .status = protocol::CommandTransferStatus::AlreadyTransferred,
                                       .owner = owner(), .revision = 9}
           .to_json(),
       R"({"request_id":"r","command_id":"c","origin_invocation_id":"i","status":"already_transferred","owner":)" +
           owner_json + R"(,"revision":9})"},
      {protocol::EnvironmentReport{.revision = 1, .os = "macos", .execution_kind = "native", .shell = std::nullopt,
                                   .path_style = "posix", .home_directory = std::nullopt}
           .to_json(),
       R"({"revision":1,"os":"macos","execution_kind":"native","shell":null,"path_style":"posix",)"
       R"("home_directory":null})"},
      {protocol::ManagementRequest{.request_id = "r", .operation = "files-list", .working_directory = "/w",
                                   .params = nullptr}
           .to_json(),
       R"({"requestId":"r","operation":"files-list","workingDirectory":"/w","params":null})"},
      {protocol::ManagementResult{.request_id = "r", .operation = "file-stat",
                                  .outcome = protocol::failed("ENOENT", "gone"),
                                  .completed_at = "2001-09-09T01:46:40.123Z"}
           .to_json(),
       R"({"requestId":"r","operation":"file-stat",)"
       R"("outcome":{"error":{"code":"ENOENT","message":"gone","retryable":false},"status":"error"},)"
       R"("completedAt":"2001-09-09T01:46:40.123Z"})"},
      {protocol::event_envelope(protocol::kCommandStopEvent, protocol::CommandStopResult{}.to_json()),
       R"({"type":"computer.command.stop","payload":{"request_id":"","command_id":"","status":"pending"}})"},
  };
  // `dump` returns a value-or-error, because encoding can fail, as the UTF-8 test shows. Its error
  // is printed before any comparison.
  for (const auto& [encoded, expected] : cases) {
    auto text = protocol::dump(encoded);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected);
  }
}

// Each record written by `to_json` and `dump` decodes back to an equal record, covering nested
// owners, lists of reports, enumerations, optional members both set and empty, and free-form
// params.
TEST(ProtocolEncode, EncodedRecordsDecodeToTheSameValues) {
  auto finished = sample_report();
  finished.exit_code = 0;
  finished.reason = protocol::CommandTerminationReason::Shutdown;
  // A generic lambda lets one check serve every record type. `std::decay_t` strips the const
  // reference, so `decode` is asked for the plain record type.
  auto round_trip = [](const auto& record) {
    using Record = std::decay_t<decltype(record)>;
    auto decoded = protocol::decode<Record>(*protocol::dump(record.to_json()));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, record);
  };
  round_trip(sample_report());
  round_trip(finished);
  // A recovery record holding two reports checks that each list element is decoded with the full
  // state-report rules.
  round_trip(protocol::CommandRecovery{.commands = {sample_report(), finished}});
  round_trip(protocol::CommandStopRequest{.request_id = "r", .command_id = "c", .owner = owner(),
                                          .reason = protocol::CommandTerminationReason::Fault});
  round_trip(protocol::CommandTransferRequest{.request_id = "r", .command_id = "c", .origin_invocation_id = "i",
                                              .expected_owner = owner(), .new_owner = owner("9")});
  round_trip(protocol::CommandTransferResult{.request_id = "r", .command_id = "c", .origin_invocation_id = "i",
                                             .status = protocol::CommandTransferStatus::Unknown, .owner = owner(),
                                             .revision = 2});
  round_trip(protocol::ManagementRequest{.request_id = "r", .operation = "file-find", .working_directory = "/",
                                         .params = json{{"glob", "*.txt"}}});
  round_trip(protocol::EnvironmentReport{.revision = 1, .os = "linux", .execution_kind = "native",
                                         .shell = std::nullopt, .path_style = "posix", .home_directory = "/h"});
}

// A byte of 0xFF can never occur in valid UTF-8. Encoding such a string must yield an error whose
// text mentions UTF-8, not a result value.
TEST(ProtocolEncode, TextThatIsNotUtf8IsAnEncoderError) {
  protocol::CommandOwner bad = owner();
  bad.agent_id = "\xff";
  auto text = protocol::dump(bad.to_json());
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

// Every state and reason survives `to_string` followed by parsing. Parsing returns `std::nullopt`
// for any spelling that differs, even in case or separator.
TEST(ProtocolEnumerations, SpellingsRoundTripAndAreCaseSensitive) {
  for (auto state : {protocol::CommandState::Running, protocol::CommandState::StopRequested,
                     protocol::CommandState::Terminal, protocol::CommandState::Unknown}) {
    EXPECT_EQ(protocol::parse_command_state(protocol::to_string(state)), state);
  }
  EXPECT_EQ(protocol::to_string(protocol::CommandState::StopRequested), "stop_requested");
  // The capitalised form is rejected; only the lower-case snake_case spelling parses.
  EXPECT_EQ(protocol::parse_command_state("Running"), std::nullopt);
  for (auto reason : {protocol::CommandTerminationReason::UserRequested, protocol::CommandTerminationReason::OwnerIdle,
                      protocol::CommandTerminationReason::IdleReclaim,
                      protocol::CommandTerminationReason::BudgetExhausted,
                      protocol::CommandTerminationReason::OutputQuota, protocol::CommandTerminationReason::Shutdown,
                      protocol::CommandTerminationReason::Fault}) {
    EXPECT_EQ(protocol::parse_termination_reason(protocol::to_string(reason)), reason);
  }
  // A hyphen instead of an underscore is enough to make the spelling unknown.
  EXPECT_EQ(protocol::parse_termination_reason("user-requested"), std::nullopt);
  EXPECT_EQ(protocol::parse_stop_status("already_finished"), protocol::CommandStopStatus::AlreadyFinished);
  EXPECT_EQ(protocol::parse_transfer_status("transferred"), protocol::CommandTransferStatus::Transferred);
  // "stopped" is a stop status spelling. The transfer-status parser does not accept it, so the two
  // status sets are parsed separately.
  EXPECT_EQ(protocol::parse_transfer_status("stopped"), std::nullopt);
}

// `Operation::parse` accepts exactly these eleven names, and `text()` returns the same spelling
// that was parsed.
TEST(ProtocolOperation, ParsesExactlyTheElevenNames) {
  const std::vector<std::pair<std::string, protocol::Operation>> names = {
      {"current-directory", protocol::Operation::CurrentDirectory},
      {"files-list", protocol::Operation::FilesList},
      {"files-search", protocol::Operation::FilesSearch},
      {"file-read", protocol::Operation::FileRead},
      {"directory-check", protocol::Operation::DirectoryCheck},
      {"file-snapshot", protocol::Operation::FileSnapshot},
      {"file-stat", protocol::Operation::FileStat},
      {"file-find", protocol::Operation::FileFind},
      {"directory-create", protocol::Operation::DirectoryCreate},
      {"file-read-complete", protocol::Operation::FileReadComplete},
      {"file-write-atomic", protocol::Operation::FileWriteAtomic},
  };
  for (const auto& [text, operation] : names) {
    auto parsed = protocol::Operation::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, operation) << text;
    EXPECT_EQ(parsed->text(), text);
  }
  // Rejected inputs cover case changes, truncated prefixes, an extended suffix, the empty string,
  // leading whitespace and an event-style name. Matching must be exact, not prefix-based or
  // case-insensitive.
  for (const char* text : {"Files-list", "FILE-READ", "file-", "files", "file-read-", "file-read-completes", "",
                           " files-list", "command-stop"}) {
    EXPECT_FALSE(protocol::Operation::parse(text)) << text;
  }
}

// A completed outcome holds "result" and "status", and a failed outcome holds an "error" object
// and "status". Keys come out alphabetically, and `failed` always sets `retryable` to false.
TEST(ProtocolOutcome, CompletedAndFailedShapes) {
  EXPECT_EQ(protocol::completed(json{{"entries", json::array()}}).dump(),
            R"({"result":{"entries":[]},"status":"completed"})");
  EXPECT_EQ(protocol::completed(nullptr).dump(), R"({"result":null,"status":"completed"})");
  EXPECT_EQ(protocol::failed("invalid_request", "bad \"path\"").dump(),
            R"({"error":{"code":"invalid_request","message":"bad \"path\"","retryable":false},"status":"error"})");
  // A record's ordered encoding becomes a generic value inside the outcome.
  protocol::CommandStopResult stopped{.request_id = "r", .command_id = "c",
                                      .status = protocol::CommandStopStatus::Stopped};
  // The record's declaration order (`request_id`, `command_id`, `status`) is lost here. Inside the
  // outcome the keys come out sorted, so `command_id` comes first.
  EXPECT_EQ(protocol::completed(stopped.to_json()).dump(),
            R"({"result":{"command_id":"c","request_id":"r","status":"stopped"},"status":"completed"})");
  // Empty code and message still produce the full error shape, with nothing omitted.
  EXPECT_EQ(protocol::failed("", "").dump(),
            R"({"error":{"code":"","message":"","retryable":false},"status":"error"})");
}

// A recognised string `type` decides the kind even when `kind` is also present. If `type` is
// absent, not a string, or not recognised, the older `kind` value is consulted. Both comparisons
// are case-sensitive, and a non-object value or an object with neither key is `Unserved`.
TEST(ProtocolEvents, KindComesFromTypeThenFromTheOlderKind) {
  const std::vector<std::pair<const char*, protocol::EventKind>> cases = {
      {R"({"type":"computer.tool.execute","payload":{}})", protocol::EventKind::ToolExecute},
      {R"({"type":"computer.management.request"})", protocol::EventKind::ManagementRequest},
      {R"({"type":"computer.command.stop"})", protocol::EventKind::CommandStop},
      {R"({"type":"computer.command.stop_owner"})", protocol::EventKind::CommandStopOwner},
      {R"({"type":"computer.command.transfer"})", protocol::EventKind::CommandTransfer},
      {R"({"kind":"tool_execution"})", protocol::EventKind::ToolExecute},
      {R"({"type":"computer.other","kind":"tool_execution"})", protocol::EventKind::ToolExecute},
      {R"({"type":7,"kind":"tool_execution"})", protocol::EventKind::ToolExecute},
      {R"({"type":"computer.command.stop","kind":"tool_execution"})", protocol::EventKind::CommandStop},
      {R"({"type":"Computer.Tool.Execute"})", protocol::EventKind::Unserved},
      {R"({"kind":"Tool_Execution"})", protocol::EventKind::Unserved},
      {R"({"payload":{}})", protocol::EventKind::Unserved},
      {R"([])", protocol::EventKind::Unserved},
      {R"("computer.tool.execute")", protocol::EventKind::Unserved},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(protocol::event_kind(json::parse(text)), kind) << text;
  }
}

// `event_payload` returns a pointer into the event. A present payload, even a null one, gives a
// non-null pointer. A missing member or a non-object event gives `nullptr`.
TEST(ProtocolEvents, PayloadIsTheMemberWhenPresent) {
  auto with = json::parse(R"({"type":"computer.command.stop","payload":{"a":1}})");
  ASSERT_NE(protocol::event_payload(with), nullptr);
  EXPECT_EQ(*protocol::event_payload(with), json::parse(R"({"a":1})"));
  auto null_payload = json::parse(R"({"type":"computer.command.stop","payload":null})");
  ASSERT_NE(protocol::event_payload(null_payload), nullptr);
  EXPECT_TRUE(protocol::event_payload(null_payload)->is_null());
  // Without a "payload" key the result is `nullptr`, which differs from the pointer to a null
  // value returned when the key exists.
  EXPECT_EQ(protocol::event_payload(json::parse(R"({"type":"computer.command.stop"})")), nullptr);
  // For an array the lookup yields `nullptr`.
  EXPECT_EQ(protocol::event_payload(json::parse("[1]")), nullptr);
}

}  // namespace
