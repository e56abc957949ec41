// The dev server as the Computer and an operator see it: the real
// tavik-devserver binary on a free port, spoken to with plain HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "sha256.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

using devserver::Header;
using devserver::blocking_http::Request;
using devserver::blocking_http::Response;
using devserver::blocking_http::StreamingResponse;
using nlohmann::json;
using test_support::computer_authorization;
using test_support::DevServer;
using test_support::json_request;

// Environment report that an authorized computer posts to /v1/computer/environment and gets 200
// for. The authorization test also compares it with the JSON the server recorded. nlohmann::json
// objects compare by key and value, not by the order written here.
const json kEnvironment = {{"revision", 1},   {"os", "linux"},           {"execution_kind", nullptr},
                           {"shell", "/bin/sh"}, {"path_style", "posix"}, {"home_directory", "/home/ada"}};

// A completed settlement for one invocation. The server files settlements under invocation_id, as
// settlements()["inv-1"] shows. The settlements test expects a body without "termination" to be
// refused with 400, so each field here is part of the shape the server accepts.
json settlement_body(const std::string& invocation_id) {
  // exit_code is null even though termination is "exited".
  return {{"exit_code", nullptr},
          {"invocation_id", invocation_id},
          {"outcome", {{"result", {{"ok", true}}}, {"status", "completed"}}},
          {"termination", "exited"},
          {"thread_id", "thread-1"}};
}

// Only event_id follows the revision, e.g. revision 3 gives "event-3". Every other field is fixed,
// so all reports land on the one command filed under stable_key "key-1". That lets the commands
// test check which revision is kept and how many events were counted.
json command_report(std::uint32_t revision) {
  return {{"event_id", "event-" + std::to_string(revision)},
          {"command_id", "command-1"},
          {"origin_invocation_id", "invocation-1"},
          {"owner", {{"appId", "a"}, {"subjectId", "s"}, {"threadId", "t"}, {"agentId", "g"}}},
          {"revision", revision},
          {"stable_key", "key-1"},
          {"cursor", "0"},
          {"state", "running"},
          {"tree_stopped", false},
          {"exit_code", nullptr},
          {"reason", nullptr},
          {"output_file", "/tmp/out"}};
}

// Sends a JSON POST with a Computer authorization header for the given credential. The whole
// Response comes back, so callers can check the status as well as the body.
Response post_as(const DevServer& server, const std::string& credential, const std::string& path, const json& body) {
  // Each call builds a fresh header list, so a test can post as an old and a new credential one
  // after the other.
  return server.send(json_request("POST", path, body, {computer_authorization(credential)}));
}

// Parsing with exceptions off yields a discarded value instead of throwing on a non-JSON body. The
// login test relies on is_discarded() to show that its error answers are JSON.
json body_of(const Response& response) { return json::parse(response.body, nullptr, false); }

// Opens the event stream of a computer, optionally after an event id.
StreamingResponse open_events(const DevServer& server, const std::string& credential,
                              const std::string& last_event_id = "") {
  // Fields are method, path, headers and body; a GET to the event stream carries no body.
  Request request{"GET", "/v1/computer/events", {computer_authorization(credential)}, {}};
  // An empty id sends no Last-Event-ID at all, which the server treats differently from "0".
  // Without the header, a fresh lease leaves out recorded invocations. With "0", the replay goes
  // by event number alone.
  if (!last_event_id.empty()) request.headers.push_back({"Last-Event-ID", last_event_id});
  // The stream is opened without waiting for its end, since an event stream stays open until the
  // server ends it.
  auto opened = StreamingResponse::open(server.address(), request);
  // A failure to open throws, so the test stops with the reason instead of reading from a stream
  // that does not exist.
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

// Reads a stream to its end; the error when it breaks instead.
std::expected<std::string, std::string> read_to_end(StreamingResponse& stream) {
  std::string body;
  for (;;) {
    // next() yields an error for a broken connection, an empty optional at a clean end, or the
    // next piece of the body.
    auto piece = stream.next();
    // A cut-off stream drops whatever was read so far; the abort cases only check that there is no
    // value.
    if (!piece) return std::unexpected(piece.error());
    // A clean end returns everything collected so far.
    if (!*piece) return body;
    body += **piece;
  }
}

TEST(DevServerActivation, CodeIsRedeemedOnceForAWorkingCredential) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // With no arguments the server makes up the code, so the test only checks that one came back.
  std::string code = server.issue_activation_code();
  ASSERT_FALSE(code.empty());
  const json request = {{"activation_code", code}, {"hostname", "ada-mac"}, {"home_directory", "/Users/ada"}};

  // The activation request itself carries no authorization header; the code alone is what grants
  // the identity.
  Response first = server.send(json_request("POST", "/v1/activate_computer", request));
  ASSERT_EQ(first.status, 200u) << first.body;
  json identity = body_of(first);
  ASSERT_TRUE(identity["computer_id"].is_string());
  ASSERT_TRUE(identity["credential"].is_string());
  // The new credential has to work at once, which shows the answer is a usable identity and not
  // just a well-formed one.
  EXPECT_EQ(post_as(server, identity["credential"], "/v1/computer/environment", kEnvironment).status, 200u);

  // The same code a second time is refused with invalid_activation_code, so a code can be redeemed
  // only once.
  Response again = server.send(json_request("POST", "/v1/activate_computer", request));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(body_of(again)["error"]["code"], "invalid_activation_code");

  // The operator view lists the computer with the hostname and home directory taken from the
  // activation request.
  json computers = server.op("GET", "/operator/computers")["computers"];
  ASSERT_EQ(computers.size(), 1u);
  EXPECT_EQ(computers[0]["hostname"], "ada-mac");
  EXPECT_EQ(computers[0]["home_directory"], "/Users/ada");
}

TEST(DevServerActivation, CodeForAKnownComputerReplacesItsCredential) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // Registers a computer with a known credential so that the replacement can be seen.
  auto old_identity = server.add_computer("computer-7", "old-secret");
  // The code is given and tied to computer-7, and the server hands it back unchanged.
  std::string code = server.issue_activation_code("ACT-FIXED", "computer-7");
  EXPECT_EQ(code, "ACT-FIXED");

  Response redeemed = server.send(json_request(
      "POST", "/v1/activate_computer",
      {{"activation_code", "ACT-FIXED"}, {"hostname", "h"}, {"home_directory", "/home/h"}}));
  ASSERT_EQ(redeemed.status, 200u);
  json identity = body_of(redeemed);
  // Redeeming reuses the known computer id instead of creating a new computer.
  EXPECT_EQ(identity["computer_id"], "computer-7");
  EXPECT_NE(identity["credential"], old_identity.credential);
  // The old credential is refused after redemption, so the new one replaces it rather than being
  // added beside it.
  EXPECT_EQ(post_as(server, old_identity.credential, "/v1/computer/environment", kEnvironment).status, 401u);
  EXPECT_EQ(post_as(server, identity["credential"], "/v1/computer/environment", kEnvironment).status, 200u);
}

TEST(DevServerAuthorization, OnlyTheExactComputerSchemeAndCredentialPass) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // An empty id leaves the choice of computer id to the server; the recorded request is later
  // matched against the id it returns.
  auto identity = server.add_computer("", "s3cret");
  struct Case {
    std::vector<Header> headers;
    unsigned status;
  };
  // Each case pairs an Authorization header with the expected status. Absent headers, a wrong
  // secret, another scheme, a lower-case scheme and a doubled blank are all refused.
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Computer wrong"}}, 401},
      {{{"Authorization", "Bearer s3cret"}}, 401},
      {{{"Authorization", "computer s3cret"}}, 401},
      {{{"Authorization", "Computer  s3cret"}}, 401},
      {{{"Authorization", "Computer s3cret "}}, 200},  // the HTTP layer drops trailing blanks of a value
      {{{"Authorization", "Computer s3cret"}}, 200},
  };
  for (const auto& c : cases) {
    Response response = server.send(json_request("POST", "/v1/computer/environment", kEnvironment, c.headers));
    // The header value is printed with a failure so the failing case can be told apart.
    EXPECT_EQ(response.status, c.status) << (c.headers.empty() ? "(none)" : c.headers[0].value);
    // Only refusals carry the error code "unauthorized"; the 200 answers are not checked for it.
    if (response.status == 401) {
      EXPECT_EQ(body_of(response)["error"]["code"], "unauthorized");
    }
  }
  // Every request is recorded, with its headers, whatever its answer.
  json recorded = server.requests("environment");
  // The last case is the good credential, so the last record carries status 200, the computer's id
  // and the posted body.
  ASSERT_EQ(recorded.size(), cases.size());
  EXPECT_EQ(recorded.back()["status"], 200);
  EXPECT_EQ(recorded.back()["computer_id"], identity.computer_id);
  EXPECT_EQ(recorded.back()["json"], kEnvironment);
}

TEST(DevServerEvents, ANewLeaseReplaysTheEventsAfterLastEventId) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // Event ids are numbered per computer from 1, and enqueue_event returns the new id as a string.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(server.enqueue_event(identity.computer_id, {{"n", i}}), std::to_string(i));

  // Last-Event-ID "1" means the client already has event 1, so the replay starts at 2.
  StreamingResponse stream = open_events(server, identity.credential, "1");
  EXPECT_EQ(stream.status(), 200u);
  // Each frame is "id: N", a "data:" line with the compact JSON, and a blank line. The exact match
  // shows that event 1 was left out and nothing else was sent before event 3.
  auto replayed = stream.read_until("id: 3\n");
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(*replayed, "id: 2\ndata: {\"n\":2}\n\nid: 3\ndata: {\"n\":3}\n\n");

  // An event queued while the lease is held arrives on it at once.
  server.enqueue_event(identity.computer_id, {{"n", 4}});
  // The returned text may include what was still buffered, so only its tail is checked.
  auto live = stream.read_until("id: 4\n");
  ASSERT_TRUE(live) << live.error();
  EXPECT_TRUE(live->ends_with("id: 4\ndata: {\"n\":4}\n\n"));

  // A second lease takes the first one's place: the first stream ends.
  StreamingResponse second = open_events(server, identity.credential);
  // The replaced lease ends cleanly (a value, not an error); read_to_end would block forever if it
  // stayed open.
  auto first_rest = read_to_end(stream);
  EXPECT_TRUE(first_rest.has_value()) << first_rest.error();
  auto everything = second.read_until("id: 4\n");
  ASSERT_TRUE(everything) << everything.error();
  EXPECT_TRUE(everything->starts_with("id: 1\ndata: {\"n\":1}\n\n"));

  // The operator view counts both leases as opened and one as open. last_event_id is null because
  // the lease in place sent none.
  json lease = server.op("GET", "/operator/events?computer_id=" + identity.computer_id)["computers"][0]["lease"];
  EXPECT_EQ(lease["opened"], 2);
  EXPECT_EQ(lease["open"], true);
  EXPECT_EQ(lease["last_event_id"], nullptr);
}

TEST(DevServerEvents, AFreshLeaseLeavesOutInvocationsAlreadyRecorded) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // Builds a tool event whose invocation id sits under the given key, so both spellings,
  // invocationId and invocation_id, can be tried.
  auto tool_event = [](const std::string& key, const std::string& id) {
    return json{{"type", "computer.tool.execute"}, {"payload", {{key, id}}}};
  };
  server.enqueue_event(identity.computer_id, tool_event("invocationId", "recorded"));      // 1
  server.enqueue_event(identity.computer_id, tool_event("invocation_id", "recorded-too"));  // 2
  server.enqueue_event(identity.computer_id, tool_event("invocationId", "taken-only"));     // 3
  server.enqueue_event(identity.computer_id, {{"n", 4}});                                  // 4
  // Settling the first two while recording is on marks them as recorded.
  EXPECT_EQ(post_as(server, identity.credential, "/v1/computer/settlements", settlement_body("recorded")).status, 200u);
  EXPECT_EQ(post_as(server, identity.credential, "/v1/computer/settlements", settlement_body("recorded-too")).status,
            200u);
  // From here settlements are taken with a receipt but not recorded; "taken-only" stays
  // unrecorded.
  server.op("POST", "/operator/settings", {{"settlements_recorded", false}});
  EXPECT_EQ(post_as(server, identity.credential, "/v1/computer/settlements", settlement_body("taken-only")).status,
            200u);
  EXPECT_EQ(server.settlements()["recorded"]["recorded"], true);
  EXPECT_EQ(server.settlements()["taken-only"]["recorded"], false);

  // Without Last-Event-ID: what the server recorded is not sent again.
  StreamingResponse fresh = open_events(server, identity.credential);
  auto replayed = fresh.read_until("id: 4\n");
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->find("id: 1\n"), std::string::npos) << *replayed;
  EXPECT_EQ(replayed->find("id: 2\n"), std::string::npos) << *replayed;
  EXPECT_TRUE(replayed->starts_with("id: 3\n")) << *replayed;

  // A recorded invocation queued again while the lease is held is sent.
  server.enqueue_event(identity.computer_id, tool_event("invocationId", "recorded"));  // 5
  auto live = fresh.read_until("id: 5\n");
  EXPECT_TRUE(live.has_value()) << live.error();

  // With Last-Event-ID the replay is by number alone, as before.
  StreamingResponse resumed = open_events(server, identity.credential, "0");
  auto all = resumed.read_until("id: 2\n");
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->starts_with("id: 1\n")) << *all;
}

TEST(DevServerEvents, AnIdleStreamCarriesKeepAliveComments) {
  // The first member holds command-line options, here a 20 ms keep-alive period. The second is
  // left empty here; the TLS test puts a certificate path in it.
  DevServer server({{"--keepalive-ms", "20"}, {}});
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  StreamingResponse stream = open_events(server, identity.credential);
  // With no events queued, the first thing on the stream is an SSE comment frame, which clients
  // ignore as data.
  auto idle = stream.read_until(": keep-alive\n\n");
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->starts_with(": keep-alive\n\n"));
}

TEST(DevServerEvents, RawDataAndFramesAreSentAsGiven) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // raw_data is sent as given, not as serialized JSON. Its embedded newline becomes two "data:"
  // lines, and "event" adds an "event: custom" line.
  server.op("POST", "/operator/events",
            {{"computer_id", identity.computer_id}, {"raw_data", "[1,\n2]"}, {"event", "custom"}});
  // A raw frame goes out byte for byte, its CRLF line ends and its own "id: 5" included.
  server.op("POST", "/operator/events", {{"computer_id", identity.computer_id}, {"raw_frame", "id: 5\r\n\r\n"}});
  // Ending the stream after the two frames lets read_to_end return instead of waiting on an open
  // lease.
  server.add_fault({{"kind", "close-stream"}, {"after_frames", 2}});
  StreamingResponse stream = open_events(server, identity.credential);
  auto body = read_to_end(stream);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "id: 1\nevent: custom\ndata: [1,\ndata: 2]\n\nid: 5\r\n\r\n");
}

TEST(DevServerFaults, CloseStreamEndsOrCutsTheBodyAfterItsFrames) {
  // Both ways of closing are tried, each on a new server, so no fault or lease carries over.
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "finish");
    DevServer server;
    ASSERT_TRUE(server.started());
    auto identity = server.add_computer();
    for (int i = 1; i <= 3; ++i) server.enqueue_event(identity.computer_id, {{"n", i}});
    // After two frames the server either ends the body cleanly or cuts the connection (abort).
    server.add_fault({{"kind", "close-stream"}, {"after_frames", 2}, {"abort", abort}});

    StreamingResponse stream = open_events(server, identity.credential);
    auto body = read_to_end(stream);
    if (abort) {
      // A cut connection shows up as an error, not as a short body.
      EXPECT_FALSE(body.has_value());
    } else {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, "id: 1\ndata: {\"n\":1}\n\nid: 2\ndata: {\"n\":2}\n\n");
    }
    // The fault was used up: the next lease carries on (here, to the end).
    StreamingResponse next = open_events(server, identity.credential, "2");
    auto rest = next.read_until("id: 3\n");
    EXPECT_TRUE(rest.has_value());
  }
}

TEST(DevServerFaults, DroppedLeaseEndsOrCutsTheStream) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "finish");
    DevServer server;
    ASSERT_TRUE(server.started());
    auto identity = server.add_computer();
    server.enqueue_event(identity.computer_id, {{"n", 1}});
    StreamingResponse stream = open_events(server, identity.credential);
    // Waits until the lease is really open and has delivered event 1 before it is dropped.
    ASSERT_TRUE(stream.read_until("id: 1\n").has_value());

    // Dropping an open lease answers dropped true; abort decides between a clean end and a cut
    // connection.
    EXPECT_EQ(server.op("POST", "/operator/leases/drop", {{"computer_id", identity.computer_id}, {"abort", abort}}),
              json({{"dropped", true}}));
    auto rest = read_to_end(stream);
    EXPECT_EQ(rest.has_value(), !abort);
    // No lease is left open after the drop, so a second drop answers false.
    EXPECT_EQ(server.op("POST", "/operator/leases/drop", {{"computer_id", identity.computer_id}}),
              json({{"dropped", false}}));
  }
}

TEST(DevServerFaults, DelayedAnswerOutlastsAClientThatGivesUp) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // The delay is far longer than the client's 200 ms timeout, so the client gives up before any
  // answer.
  server.add_fault({{"kind", "delay"}, {"endpoint", "environment"}, {"delay_ms", 600000}});
  auto request = json_request("POST", "/v1/computer/environment", kEnvironment, {computer_authorization(identity.credential)});
  auto given_up = devserver::blocking_http::send(server.address(), request, std::chrono::milliseconds(200));
  EXPECT_FALSE(given_up.has_value());
  // The request was taken before the answer was held back; the next one is answered at once.
  EXPECT_EQ(server.requests("environment").size(), 1u);
  // The next identical request is answered with 200 at once.
  EXPECT_EQ(server.send(request).status, 200u);
}

TEST(DevServerFaults, RespondFaultAnswersTheNextRequestsThenTheServerRecovers) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // times 2 limits the rule to two answers; the third request reaches the real handler.
  server.add_fault({{"kind", "respond"},
                    {"endpoint", "settlements"},
                    {"status", 503},
                    {"body", {{"error", {{"code", "busy"}, {"message", "try later"}}}}},
                    {"times", 2}});

  std::vector<unsigned> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(post_as(server, identity.credential, "/v1/computer/settlements", settlement_body("inv-1")).status);
  }
  // Two canned 503 answers, then the normal 200.
  EXPECT_EQ(statuses, (std::vector<unsigned>{503, 503, 200}));

  json recorded = server.requests("settlements");
  ASSERT_EQ(recorded.size(), 3u);
  // Each record says whether a fault answered it. Faulted requests are recorded like any other,
  // body included.
  EXPECT_EQ(recorded[0]["faulted"], true);
  EXPECT_EQ(recorded[2]["faulted"], false);
  EXPECT_EQ(recorded[2]["json"], settlement_body("inv-1"));
  // Only the delivery the server took counts.
  EXPECT_EQ(server.settlements()["inv-1"]["deliveries"], 1);
  // A rule whose count is used up is removed from the list.
  EXPECT_EQ(server.op("GET", "/operator/faults")["faults"].size(), 0u);
}

TEST(DevServerFaults, RemovingOneRuleHandsOverToTheNextWithoutAGap) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // times 0 keeps a rule until it is removed or cleared, as the command-line test's "until
  // cleared" shows. add_fault returns the rule's id for removal.
  std::uint64_t first =
      server.add_fault({{"kind", "respond"}, {"endpoint", "settlements"}, {"status", 503}, {"times", 0}});
  // Both rules match settlements; the one added first answers while it exists.
  server.add_fault({{"kind", "respond"}, {"endpoint", "settlements"}, {"status", 409}, {"times", 0}});
  auto status = [&] {
    return post_as(server, identity.credential, "/v1/computer/settlements", settlement_body("inv-1")).status;
  };
  // The 503 shows the first rule is in force.
  EXPECT_EQ(status(), 503u);
  server.remove_fault(first);
  // With the first rule gone, the very next request already meets the second one.
  EXPECT_EQ(status(), 409u);
  json rules = server.op("GET", "/operator/faults")["faults"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["rule"]["status"], 409);

  // An id that names no rule, or is no number.
  EXPECT_EQ(server.send(json_request("DELETE", "/operator/faults/" + std::to_string(first), nullptr)).status,
            404u);
  // An id that does not parse as a number answers 400 instead of 404.
  EXPECT_EQ(server.send(json_request("DELETE", "/operator/faults/x1", nullptr)).status, 400u);
}

TEST(DevServerFaults, LeaseRefusalLastsUntilCleared) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // A lease refusal with no count holds for every attempt until faults are cleared.
  server.add_fault({{"kind", "refuse-lease"}, {"status", 403}});
  Request request{"GET", "/v1/computer/events", {computer_authorization(identity.credential)}, {}};
  for (int i = 0; i < 2; ++i) {
    Response refused = server.send(request);
    EXPECT_EQ(refused.status, 403u);
    // The refusal is marked not retryable.
    EXPECT_EQ(body_of(refused)["error"]["retryable"], false);
  }
  server.clear_faults();
  // Ends the stream after zero frames so that the blocking send gets a complete answer instead of
  // waiting on an open lease.
  server.add_fault({{"kind", "close-stream"}, {"after_frames", 0}});
  EXPECT_EQ(server.send(request).status, 200u);
}

TEST(DevServerSettlements, AnswersRecordedOrRejectedAsSwitched) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  auto settle = [&](const std::string& id) {
    return post_as(server, identity.credential, "/v1/computer/settlements", settlement_body(id));
  };

  json recorded = body_of(settle("inv-1"));
  EXPECT_EQ(recorded["recorded"], true);
  EXPECT_TRUE(recorded["receipt"].is_string());
  // Settling the same invocation again gives the same receipt and counts a second delivery.
  EXPECT_EQ(body_of(settle("inv-1"))["receipt"], recorded["receipt"]);  // a repeat is known by its id
  EXPECT_EQ(server.settlements()["inv-1"]["deliveries"], 2);

  // The reject-settlements fault makes the server answer a settlement as rejected with the given
  // code.
  server.add_fault({{"kind", "reject-settlements"}, {"code", "stale_generation"}});
  Response rejected = settle("inv-2");
  // A rejection still comes as status 200; the outcome is in the body, marked retryable.
  EXPECT_EQ(rejected.status, 200u);
  EXPECT_EQ(body_of(rejected),
            json({{"outcome", "rejected"},
                  {"retryable", true},
                  {"error", {{"code", "stale_generation"}, {"message", "settlement rejected by the operator"}}}}));
  // A rejected settlement is not filed.
  EXPECT_FALSE(server.settlements().contains("inv-2"));

  // With recording off, a settlement gets a receipt but recorded is false.
  server.op("POST", "/operator/settings", {{"settlements_recorded", false}});
  json receipt_only = body_of(settle("inv-3"));
  EXPECT_EQ(receipt_only["recorded"], false);
  EXPECT_TRUE(receipt_only["receipt"].is_string());

  json malformed = settlement_body("inv-4");
  // Dropping one required field makes the settlement malformed; the message names that field.
  malformed.erase("termination");
  Response refused = post_as(server, identity.credential, "/v1/computer/settlements", malformed);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(body_of(refused)["error"]["message"], "settlement is missing termination");
}

TEST(DevServerCommands, EventsAreAcknowledgedAndTheLatestRevisionKept) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // Revision 2 comes first, then the older 1; each is acknowledged with its own revision echoed
  // back.
  for (std::uint32_t revision : {2u, 1u}) {
    Response ack = post_as(server, identity.credential, "/v1/computer/command-events", command_report(revision));
    ASSERT_EQ(ack.status, 200u) << ack.body;
    EXPECT_EQ(body_of(ack), json({{"stable_key", "key-1"}, {"command_id", "command-1"}, {"revision", revision}}));
  }
  // The older revision does not replace the newer report, yet both events are counted.
  EXPECT_EQ(server.commands()["key-1"]["report"]["revision"], 2);
  EXPECT_EQ(server.commands()["key-1"]["events"], 2);

  json extra = command_report(3);
  extra["note"] = "x";
  // A report with a key outside the known fields is refused with 400.
  EXPECT_EQ(post_as(server, identity.credential, "/v1/computer/command-events", extra).status, 400u);

  // A recovery batch moves the command on to revision 3. An empty batch is accepted as well.
  Response recovery = post_as(server, identity.credential, "/v1/computer/command-recovery",
                              {{"commands", json::array({command_report(3)})}});
  EXPECT_EQ(recovery.status, 200u);
  EXPECT_EQ(post_as(server, identity.credential, "/v1/computer/command-recovery", {{"commands", json::array()}}).status,
            200u);
  EXPECT_EQ(server.commands()["key-1"]["report"]["revision"], 3);
}

TEST(DevServerBlobs, PrepareThenUploadThenAvailable) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  const std::string content = "snapshot bytes\n";
  // Blobs are named by the lowercase hex SHA-256 of their bytes, and the upload path and prepare
  // request both use it.
  const std::string digest = computer::sha256_hex(content);
  // Every blob request carries both the computer credential and the app id header.
  const std::vector<Header> headers = {computer_authorization(identity.credential), {"x-vorn-app-id", "app-1"}};
  const json prepare = {{"app_id", "app-1"}, {"sha256", digest}, {"byte_size", content.size()}};

  Response first = server.send(json_request("POST", "/v1/prepare_blob", prepare, headers));
  // An unknown digest asks for an upload.
  EXPECT_EQ(body_of(first), json({{"status", "upload_required"}}));

  Request wrong{"PUT", "/v1/blobs/" + digest, headers, "other bytes"};
  // Bytes that do not hash to the path's digest are refused with digest_mismatch.
  EXPECT_EQ(body_of(server.send(wrong))["error"]["code"], "digest_mismatch");

  Request upload{"PUT", "/v1/blobs/" + digest, headers, content};
  // The media type in the blob description comes from this Content-Type header.
  upload.headers.push_back({"Content-Type", "application/octet-stream"});
  Response stored = server.send(upload);
  ASSERT_EQ(stored.status, 200u) << stored.body;
  const json blob = {{"hash", digest},
                     {"size", content.size()},
                     {"media_type", "application/octet-stream"},
                     {"properties", {{"app_id", "app-1"}}}};
  EXPECT_EQ(body_of(stored), blob);

  Response second = server.send(json_request("POST", "/v1/prepare_blob", prepare, headers));
  // Once stored, prepare answers available with the same description, so no second upload is
  // needed.
  EXPECT_EQ(body_of(second), json({{"status", "available"}, {"blob", blob}}));
  // The operator endpoint returns the stored bytes themselves.
  EXPECT_EQ(server.send({"GET", "/operator/blobs/" + digest, {}, {}}).body, content);
  // The upload is recorded by size and digest, not by its bytes.
  json uploads = server.requests("blob-upload");
  // Both uploads are recorded, the mismatched one first.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1]["body_sha256"], digest);
  // The record keeps only the body's SHA-256, never the bytes.
  EXPECT_FALSE(uploads[1].contains("body"));
}

// The form token of a pending login, as its verification page carries it.
std::string form_token_of(const DevServer& server, const std::string& user_code) {
  // The page is fetched without credentials, as a browser would.
  Response page = server.send({"GET", "/computer/login/verify?user_code=" + user_code, {}, {}});
  const std::string marker = "name=\"form_token\" value=\"";
  auto at = page.body.find(marker);
  // No form on the page, e.g. for a decided or expired login, gives an empty token.
  if (at == std::string::npos) return "";
  at += marker.size();
  // Takes the text up to the next quote. If no quote follows, find gives npos and substr keeps the
  // rest of the body.
  return page.body.substr(at, page.body.find('"', at) - at);
}

Request decision_form(const std::string& user_code, const std::string& decision, const std::string& token,
                      bool with_token = true) {
  // The values are put in as they are, with no URL encoding; the test codes and tokens are sent
  // unchanged.
  std::string body = "user_code=" + user_code + "&decision=" + decision;
  // with_token false leaves the field out entirely, which is a different case from an empty value.
  if (with_token) body += "&form_token=" + token;
  return {"POST", "/computer/login/verify", {{"Content-Type", "application/x-www-form-urlencoded"}}, body};
}

TEST(DevServerLogin, ApprovedLoginHandsOutAWorkingIdentity) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Response started = server.send(json_request("POST", "/computer/login/start",
                                              {{"homeDirectory", "/Users/ada"}, {"hostname", "ada-mac"}}));
  ASSERT_EQ(started.status, 200u);
  json grant = body_of(started);
  const std::string device_code = grant["deviceCode"];
  const std::string user_code = grant["userCode"];
  // The verification link is the server's own URL plus the user code as a query parameter.
  EXPECT_EQ(grant["verificationUri"], server.url() + "/computer/login/verify?user_code=" + user_code);
  // Without --login-expires-in a login lasts 600 seconds, and clients are told to poll every
  // second.
  EXPECT_EQ(grant["expiresIn"], 600);
  EXPECT_EQ(grant["interval"], 1);
  const json poll_body = {{"deviceCode", device_code}};

  // Before any decision, polling answers pending.
  EXPECT_EQ(body_of(server.send(json_request("POST", "/computer/login/poll", poll_body))), json({{"status", "pending"}}));
  Response page = server.send({"GET", "/computer/login/verify?user_code=" + user_code, {}, {}});
  EXPECT_NE(page.body.find(user_code), std::string::npos);
  // The page shows the user code and the hostname sent at login start, so whoever decides can see
  // which computer asks.
  EXPECT_NE(page.body.find("ada-mac"), std::string::npos);

  // The operator approves by user code; the client only knows the device code.
  server.approve_login(user_code);
  json approved = body_of(server.send(json_request("POST", "/computer/login/poll", poll_body)));
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["vornServerUrl"], server.url());
  // The approved poll hands out a credential that works for posting right away.
  EXPECT_EQ(post_as(server, approved["credential"], "/v1/computer/environment", kEnvironment).status, 200u);
  // A decided login cannot be decided again.
  EXPECT_EQ(server.send(json_request("POST", "/operator/logins/deny", {{"user_code", user_code}})).status, 409u);
}

TEST(DevServerLogin, DeniedCancelledAndUnknownLogins) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto start = [&] {
    return body_of(server.send(json_request("POST", "/computer/login/start",
                                            {{"homeDirectory", "/h"}, {"hostname", "h"}})));
  };
  auto poll = [&](const json& grant) {
    return server.send(json_request("POST", "/computer/login/poll", {{"deviceCode", grant["deviceCode"]}}));
  };

  json denied = start();
  // The verification page's form decides like the operator does.
  const std::string user_code = denied["userCode"];
  // The page's own token makes a deny from the form count like an operator's deny.
  EXPECT_EQ(server.send(decision_form(user_code, "deny", form_token_of(server, user_code))).status, 200u);
  EXPECT_EQ(body_of(poll(denied)), json({{"status", "denied"}}));

  json cancelled = start();
  EXPECT_EQ(server.send(json_request("POST", "/computer/login/cancel", {{"deviceCode", cancelled["deviceCode"]}})).status,
            200u);
  // Polling a cancelled login answers 410.
  EXPECT_EQ(poll(cancelled).status, 410u);

  // An unknown device code answers 400.
  EXPECT_EQ(poll({{"deviceCode", "nope"}}).status, 400u);
  // Every answer of the login server is JSON, errors included.
  EXPECT_FALSE(body_of(poll({{"deviceCode", "nope"}})).is_discarded());
}

TEST(DevServerLogin, VerificationPageEscapesWhatTheComputerSent) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // The home directory holds each character the page must escape: <, >, ", & and '.
  const std::string home = "/home/<script>alert(\"x\")</script>&'";
  json grant = body_of(server.send(json_request("POST", "/computer/login/start",
                                                {{"homeDirectory", home}, {"hostname", "<b>ada</b>"}})));
  Response page = server.send({"GET", "/computer/login/verify?user_code=" + grant["userCode"].get<std::string>(), {}, {}});
  ASSERT_EQ(page.status, 200u);
  // The page is HTML in UTF-8 and must not be cached.
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  // Each of the five characters turns into its entity, and the text around them is kept.
  EXPECT_NE(page.body.find("/home/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;ada&lt;/b&gt;"), std::string::npos);
}

TEST(DevServerLogin, DecisionWithoutThePagesTokenIsRefused) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto start = [&] {
    return body_of(server.send(json_request("POST", "/computer/login/start",
                                            {{"homeDirectory", "/h"}, {"hostname", "h"}})));
  };
  json target = start();
  json other = start();
  const std::string user_code = target["userCode"];
  const std::string token = form_token_of(server, user_code);
  // Each pending login gets its own form token.
  const std::string other_token = form_token_of(server, other["userCode"]);
  ASSERT_FALSE(token.empty());
  ASSERT_NE(token, other_token);

  struct Case {
    const char* name;
    Request form;
  };
  std::string upper = token;
  // An upper-case copy checks that the token is compared with case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case aims at the target login with a token that is missing, empty, belongs to another
  // login, is one character short or has another case; deny is checked as well as approve.
  const std::vector<Case> cases = {
      {"no token", decision_form(user_code, "approve", "", false)},
      {"empty token", decision_form(user_code, "approve", "")},
      {"another login's token", decision_form(user_code, "approve", other_token)},
      {"token cut short", decision_form(user_code, "approve", token.substr(0, token.size() - 1))},
      {"token in other case", decision_form(user_code, "approve", upper)},
      {"deny without token", decision_form(user_code, "deny", "", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response refused = server.send(c.form);
    // Every refusal answers 403 with a page saying "Request refused".
    EXPECT_EQ(refused.status, 403u);
    EXPECT_NE(refused.body.find("Request refused"), std::string::npos);
    // Nothing was decided.
    EXPECT_EQ(body_of(server.send(json_request("POST", "/computer/login/poll", {{"deviceCode", target["deviceCode"]}}))),
              json({{"status", "pending"}}));
  }
  // No refused approval made a computer.
  EXPECT_EQ(server.op("GET", "/operator/computers")["computers"].size(), 0u);

  // The page's own token decides it, once.
  Response approved = server.send(decision_form(user_code, "approve", token));
  EXPECT_EQ(approved.status, 200u);
  // The result page marks its state in a data-state attribute.
  EXPECT_NE(approved.body.find("data-state=\"approved\""), std::string::npos);
  // The same valid token cannot decide the login twice.
  Response again = server.send(decision_form(user_code, "deny", token));
  EXPECT_EQ(again.status, 409u);
  EXPECT_NE(again.body.find("already approved"), std::string::npos);
  Response page = server.send({"GET", "/computer/login/verify?user_code=" + user_code, {}, {}});
  // The page of a decided login answers 409 and carries no form.
  EXPECT_EQ(page.status, 409u);
  EXPECT_EQ(page.body.find("form_token"), std::string::npos);
  // The other login is untouched and its own token still works.
  EXPECT_EQ(server.send(decision_form(other["userCode"], "deny", other_token)).status, 200u);
  // An unknown user code answers 404 even with a valid token from another login.
  EXPECT_EQ(server.send(decision_form("NOPE-0000", "approve", token)).status, 404u);
}

TEST(DevServerLogin, ExpiredLoginAnswersGone) {
  // --login-expires-in sets the lifetime in seconds, here 1, and the grant reports it.
  DevServer server({{"--login-expires-in", "1"}, {}});
  ASSERT_TRUE(server.started());
  json grant = body_of(server.send(json_request("POST", "/computer/login/start", {{"homeDirectory", "/h"}, {"hostname", "h"}})));
  EXPECT_EQ(grant["expiresIn"], 1);
  // Poll until the login has expired: the server's own clock decides.
  Response answer;
  // The 30-second guard stops the loop if the server never reports expiry; the checks below then
  // fail instead of the test hanging.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    answer = server.send(json_request("POST", "/computer/login/poll", {{"deviceCode", grant["deviceCode"]}}));
    // Loops while the poll is still 200 (pending), and stops at the first other answer.
    if (answer.status != 200 || std::chrono::steady_clock::now() >= guard) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a polling pace, not a condition
  }
  // An expired login answers 410 with the code expired_token.
  EXPECT_EQ(answer.status, 410u);
  EXPECT_EQ(body_of(answer)["error"]["code"], "expired_token");
  // The page says so, and its form no longer decides anything.
  const std::string user_code = grant["userCode"];
  Response page = server.send({"GET", "/computer/login/verify?user_code=" + user_code, {}, {}});
  EXPECT_EQ(page.status, 410u);
  EXPECT_NE(page.body.find("has expired"), std::string::npos);
  // The expired page carries no form, so no token can be taken from it.
  EXPECT_EQ(page.body.find("form_token"), std::string::npos);
}

TEST(DevServerLogin, OperatorExpiresAPendingLoginNow) {
  DevServer server;
  ASSERT_TRUE(server.started());
  json grant = body_of(server.send(json_request("POST", "/computer/login/start", {{"homeDirectory", "/h"}, {"hostname", "h"}})));
  const std::string user_code = grant["userCode"];
  // The token is read while the login is still pending, so it is valid when the form is sent
  // later.
  const std::string token = form_token_of(server, user_code);
  // The operator can expire a login by device_code; later it is done by user_code.
  server.op("POST", "/operator/logins/expire", {{"device_code", grant["deviceCode"]}});
  EXPECT_EQ(server.send(json_request("POST", "/computer/login/poll", {{"deviceCode", grant["deviceCode"]}})).status, 410u);
  // A form still open in a browser meets the expiry, not a decision.
  Response late = server.send(decision_form(user_code, "approve", token));
  // A form sent after expiry answers 410 with the expiry page, not a decision.
  EXPECT_EQ(late.status, 410u);
  EXPECT_NE(late.body.find("has expired"), std::string::npos);
  EXPECT_EQ(server.op("GET", "/operator/logins")["logins"][0]["state"], "expired");
  // The late approval made no computer.
  EXPECT_EQ(server.op("GET", "/operator/computers")["computers"].size(), 0u);

  json decided = body_of(server.send(json_request("POST", "/computer/login/start", {{"homeDirectory", "/h"}, {"hostname", "h"}})));
  server.approve_login(decided["userCode"]);
  // A login that was already approved cannot be expired and answers 409.
  EXPECT_EQ(server.send(json_request("POST", "/operator/logins/expire", {{"user_code", decided["userCode"]}})).status, 409u);
  // An unknown user code answers 404.
  EXPECT_EQ(server.send(json_request("POST", "/operator/logins/expire", {{"user_code", "NOPE-0000"}})).status, 404u);
}

TEST(DevServerOperator, WaitingForRequestsEndsWhenTheyArrive) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto identity = server.add_computer();
  // Nothing has arrived yet: a short wait ends with what is there.
  EXPECT_EQ(server.op("GET", "/operator/requests?endpoint=environment&min_count=1&wait_ms=1")["requests"].size(), 0u);
  post_as(server, identity.credential, "/v1/computer/environment", kEnvironment);
  // After the post, waiting for one environment request returns that request.
  EXPECT_EQ(server.wait_for_requests("environment", 1).size(), 1u);
}

TEST(DevServerOperator, CommandLineTalksToARunningServer) {
  DevServer server;
  ASSERT_TRUE(server.started());
  auto op = [&](std::vector<std::string> args) {
    // Each command runs the server program with "op" and the running server's port in front of its
    // own arguments.
    args.insert(args.begin(), {"op", "--port", std::to_string(server.port())});
    return test_support::run_process({TAVIK_DEVSERVER_BIN, args, {}, {}});
  };

  auto issued = op({"issue-code", "--code", "ACT-1"});
  EXPECT_EQ(issued.exit_status, 0) << issued.err;
  // issue-code prints the given code and a newline.
  EXPECT_EQ(issued.out, "ACT-1\n");
  auto added = op({"add-computer", "--computer-id", "c1", "--credential", "k"});
  EXPECT_EQ(added.exit_status, 0) << added.err;
  auto queued = op({"enqueue", "--computer-id", "c1", "--type", "computer.tool.execute", "--payload",
                    R"({"invocationId":"i-1"})"});
  // enqueue prints the new event id; this is the first event for c1.
  EXPECT_EQ(queued.out, "1\n");
  json events = server.op("GET", "/operator/events?computer_id=c1")["computers"][0]["events"];
  ASSERT_EQ(events.size(), 1u);
  // The stored frame holds the payload and type with keys in sorted order, one data line and a
  // blank line.
  EXPECT_EQ(events[0]["frame"], "id: 1\ndata: {\"payload\":{\"invocationId\":\"i-1\"},\"type\":\"computer.tool.execute\"}\n\n");
  auto fault = op({"fault", "respond", "--endpoint", "settlements", "--status", "500", "--times", "0"});
  EXPECT_EQ(fault.exit_status, 0) << fault.err;
  // A count of 0 is listed as "until cleared".
  EXPECT_EQ(server.op("GET", "/operator/faults")["faults"][0]["remaining"], "until cleared");

  auto unknown = op({"fault", "respond", "--endpoint", "nowhere", "--status", "500"});
  // An unknown endpoint name fails with exit status 1 and names the endpoint on stderr.
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("unknown endpoint: nowhere"), std::string::npos);
  auto bad = op({"frobnicate"});
  EXPECT_EQ(bad.exit_status, 1);
  // An unknown op command fails with status 1 and a single error line.
  EXPECT_EQ(bad.err, "tavik-devserver op: unknown command: frobnicate\n");
}

TEST(DevServerCommandLine, BadOptionsAreRefusedWithTheUsage) {
  // The server program runs with --tls-cert but without --tls-key.
  auto outcome = test_support::run_process({TAVIK_DEVSERVER_BIN, {"--tls-cert", "only.pem"}, {}, {}});
  EXPECT_EQ(outcome.exit_status, 2);
  // A wrong combination of options exits with status 2, an error line and then the usage text.
  EXPECT_TRUE(outcome.err.starts_with("tavik-devserver: --tls-cert and --tls-key go together\nusage:")) << outcome.err;
}

TEST(DevServerTls, ServesHttpsWithTheGivenCertificate) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "the openssl program is needed to make a certificate";
  test_support::TempDir dir;
  auto made = test_support::run_process(
      {"/usr/bin/openssl",
       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days",
        "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
       {},
       {}});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  // The server gets the certificate and key. The second member names the certificate file that the
  // client trusts when talking to it.
  DevServer server({{"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"}, dir / "cert.pem"});
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(server.url().starts_with("https://127.0.0.1:"));
  // The health check going through shows that the HTTPS connection works with the given
  // certificate.
  EXPECT_EQ(server.op("GET", "/operator/health")["ok"], true);

  auto untrusted = server.address();
  untrusted.ca_file.clear();  // the system's CAs do not know this certificate
  // Without the certificate as a trusted CA the connection fails, so trust rests on that file.
  EXPECT_FALSE(devserver::blocking_http::send(untrusted, {"GET", "/operator/health", {}, {}}).has_value());
}

}  // namespace
