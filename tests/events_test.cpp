// Tests of the event stream: framing of server-sent events, reading an open
// stream, and opening the event lease against a real local server.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events.h"
#include "http_client.h"
#include "support/http_test_server.h"
#include "support/run_async.h"

namespace {

namespace asio = boost::asio;
using computer::events::EventBuffer;
using computer::events::EventConnection;
using computer::events::EventFrame;
using computer::events::take_frame;
using computer::http_client::ComputerHttpClient;
using computer::http_client::RequestError;
using nlohmann::json;
using test_support::HttpTestServer;
using test_support::json_reply;
using test_support::Reply;
using test_support::run_async;
using test_support::ServedRequest;

// What one take_frame call gives, in a comparable form.
struct Frame {
  // The frame's id. Empty when the frame had no id line.
  std::string id;
  // The event name. "message" when no event line is present.
  std::string event;
  // The data lines joined, parsed as JSON.
  json data;
  // Compares id, event and parsed data all together.
  friend bool operator==(const Frame&, const Frame&) = default;
};
// take_frame found no complete frame yet and left the bytes in the buffer.
struct NothingYet {
  friend bool operator==(const NothingYet&, const NothingYet&) = default;
};
// Compared through matches by message prefix, because real messages add detail after it, such as
// the parser's error text.
struct Failed {
  explicit Failed(std::string prefix, std::string id = "") : prefix(std::move(prefix)), id(std::move(id)) {}
  std::string prefix;  // the message starts with it
  std::string id;      // the broken frame's id
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Taken = std::variant<Frame, NothingYet, Failed>;

// Flattens take_frame's result into the variant. An error becomes Failed with its message and id,
// an empty optional becomes NothingYet, and anything else becomes a Frame.
Taken take(EventBuffer& buffer) {
  auto taken = take_frame(buffer);
  if (!taken) return Failed{taken.error().message, taken.error().id};
  if (!*taken) return NothingYet{};
  return Frame{(*taken)->id, (*taken)->event, (*taken)->data};
}

// One-line text for any outcome, used in failure messages.
std::string describe(const Taken& taken) {
  if (auto* frame = std::get_if<Frame>(&taken)) {
    return "frame id=" + frame->id + " event=" + frame->event + " data=" + frame->data.dump();
  }
  if (std::holds_alternative<NothingYet>(taken)) return "nothing yet";
  return "error id=" + std::get<Failed>(taken).id + " " + std::get<Failed>(taken).prefix;
}

// An expected Failed matches any Failed whose message starts with the same prefix and whose id is
// equal. Frame and NothingYet must be equal as a whole.
bool matches(const Taken& got, const Taken& expected) {
  if (auto* failed = std::get_if<Failed>(&expected)) {
    auto* got_failed = std::get_if<Failed>(&got);
    return got_failed && got_failed->prefix.starts_with(failed->prefix) && got_failed->id == failed->id;
  }
  return got == expected;
}

// Builds an expected frame. The default event is "message", the name take_frame reports when a
// frame has no event line.
Frame message(json data, std::string id = "", std::string event = "message") {
  return Frame{std::move(id), std::move(event), std::move(data)};
}

// Each case feeds its bytes once and then calls take once for each expected result, in order.
// Afterwards the bytes left unconsumed must equal left.
TEST(TakeFrame, FramesAsTheStreamRulesSay) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Taken> expected;  // successive calls
    std::string left;             // bytes left after them
  };
  const std::string kInvalid = "invalid event JSON: ";
  // Notes on the cases. Joined data keeps a raw LF inside the JSON string, which makes it invalid.
  // Tabs, no-break spaces and em spaces after the colon are all removed. A "Data:" line is an
  // unknown field, so that frame has no data. An error uses the last id line seen before the blank
  // line.
  const std::vector<Case> cases = {
      {"one data line", "data: {\"a\":1}\n\n", {message(json{{"a", 1}}), NothingYet{}}, ""},
      {"CR LF line ends", "data: {\"a\":1}\r\n\r\n", {message(json{{"a", 1}})}, ""},
      {"lone CR disappears", "da\rta: [1]\n\r\n", {message(json{1})}, ""},
      {"keep-alive then frame in one call", ": keep-alive\n\ndata: 2\n\n", {message(2), NothingYet{}}, ""},
      {"comment lines and blank lines only", ":a\n:b\n\n\n\n", {NothingYet{}}, ""},
      {"two data lines join with LF", "data: [1,\ndata: 2]\n\n", {message(json{1, 2})}, ""},
      {"data joined keeps the LF", "data: \"a\ndata: b\"\n\n", {Failed{kInvalid}}, ""},
      {"all leading white space removed", "id:   42\nevent:\t\u00a0\u2003tick\ndata:  \t 7 \n\n",
       {message(7, "42", "tick")}, ""},
      {"id alone is empty", "id:\ndata: 1\n\n", {message(1, "")}, ""},
      {"event alone is empty", "event:\ndata: 1\n\n", {message(1, "", "")}, ""},
      {"field without colon is ignored", "id\nevent\ndata: 1\n\n", {message(1)}, ""},
      {"later id and event win", "id: 1\nevent: a\nid: 2\nevent: b\ndata: 0\n\n", {message(0, "2", "b")}, ""},
      {"retry and unknown fields ignored", "retry: 10\nfoo: bar\ndata: true\n\n", {message(true)}, ""},
      {"no data", "id: 5\n\n", {Failed{"event frame carried no data", "5"}, NothingYet{}}, ""},
      {"retry alone is no data", "retry: 5000\nid: 6\n\n", {Failed{"event frame carried no data", "6"}}, ""},
      {"broken JSON keeps the last id", "id: 7\ndata: {x\nid: 8\n\n", {Failed{kInvalid, "8"}}, ""},
      {"empty data is not JSON", "data:\n\n", {Failed{kInvalid}}, ""},
      {"data is not JSON", "data: {oops}\n\ndata: 1\n\n", {Failed{kInvalid}, message(1)}, ""},
      {"invalid UTF-8 becomes a replacement", "data: \"\xff\"\n\n", {message("\xef\xbf\xbd")}, ""},
      {"incomplete frame stays", "data: 1\n", {NothingYet{}, NothingYet{}}, "data: 1\n"},
      {"frame then the start of the next", "data: 1\n\ndata: 2\n", {message(1), NothingYet{}}, "data: 2\n"},
      {"short buffers", "\n", {NothingYet{}}, "\n"},
      {"empty buffer", "", {NothingYet{}}, ""},
      {"trailing characters stay", "data: \"x \"\n\n", {message("x ")}, ""},
      {"data prefix is case-sensitive", "Data: 1\n\n", {Failed{"event frame carried no data"}}, ""},
  };
  for (const auto& c : cases) {
    EventBuffer buffer;
    buffer.append(c.bytes);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      Taken got = take(buffer);
      EXPECT_TRUE(matches(got, c.expected[i]))
          << c.name << ", call " << i << ": got " << describe(got) << ", expected " << describe(c.expected[i]);
    }
    EXPECT_EQ(buffer.pending(), c.left) << c.name;
  }
}

// Two frames with CR LF, a comment and data split across lines, framed from every possible split
// of the stream.
TEST(TakeFrame, BytesArrivingInPiecesFrameTheSame) {
  const std::string stream =
      ": hello\r\n\r\nid: 1\r\nevent: tool\r\ndata: {\"type\":\"computer.tool.execute\",\r\ndata: \"n\":1}\r\n\r\n"
      "id: 2\ndata: [\"\xc3\xa9\"]\n\n";
  // Every split of the stream into two pieces, then one byte at a time.
  std::vector<std::vector<std::string>> splits;
  // cut runs from 0 to the full size, so an empty first piece and an empty last piece are both
  // covered.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) splits.push_back({stream.substr(0, cut), stream.substr(cut)});
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  splits.push_back(bytes);

  const std::vector<Frame> expected = {
      message(json::parse(R"({"type":"computer.tool.execute","n":1})"), "1", "tool"),
      message(json::array({"\xc3\xa9"}), "2"),
  };
  for (const auto& pieces : splits) {
    EventBuffer buffer;
    std::vector<Frame> frames;
    for (const auto& piece : pieces) {
      buffer.append(piece);
      // Drains every complete frame after each append, stopping at the first NothingYet.
      for (;;) {
        Taken got = take(buffer);
        if (std::holds_alternative<NothingYet>(got)) break;
        // No split may turn into an error.
        ASSERT_TRUE(std::holds_alternative<Frame>(got)) << describe(got);
        frames.push_back(std::get<Frame>(got));
      }
    }
    EXPECT_EQ(frames, expected) << "first piece " << pieces.front().size() << " bytes";
    // Both frames were taken, so no byte is left over.
    EXPECT_TRUE(buffer.empty());
  }
}

// One megabyte of data in 1000-byte appends. The stream is about 1049 pieces long and the first
// frame ends near the last one, so more than 1000 appends pass with no frame. This shows the
// default limit lets the buffer grow over many appends.
TEST(TakeFrame, LargeFrameGrowsTheBufferUntilItsEnd) {
  std::string big(1 << 20, 'x');
  std::string stream = "data: \"" + big + "\"\n\ndata: 1\n\n";
  EventBuffer buffer;
  std::size_t calls_without_frame = 0;
  std::vector<Taken> got;
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    buffer.append(std::string_view(stream).substr(at, 1000));
    for (Taken taken = take(buffer); !std::holds_alternative<NothingYet>(taken); taken = take(buffer)) {
      got.push_back(taken);
    }
    if (got.empty()) ++calls_without_frame;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Frame>(got[0]).data, big);
  EXPECT_EQ(std::get<Frame>(got[1]).data, 1);
  EXPECT_GT(calls_without_frame, 1000u);
}

// The data is 100000 bytes, but the error stays under 1000 bytes and still names id 4.
TEST(TakeFrame, TheErrorOfALongInvalidFrameIsShort) {
  EventBuffer buffer;
  buffer.append("id: 4\ndata: \"" + std::string(100000, 'a') + "\n\n");
  auto taken = take_frame(buffer);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().id, "4");
  EXPECT_TRUE(taken.error().message.starts_with("invalid event JSON: ")) << taken.error().message;
  EXPECT_LT(taken.error().message.size(), 1000u);
}

TEST(TakeFrame, AFrameUpToTheLimitIsKeptAndOneByteMoreIsAnError) {
  constexpr std::size_t kLimit = 64;
  const std::string kTooLong = "event frame exceeds 64 bytes";
  // Frame text of exactly `size` bytes: "id: 3", LF, "data: \"aaa…\"".
  auto frame_text = [](std::size_t size) {
    std::string head = "id: 3\ndata: \"";
    return head + std::string(size - head.size() - 1, 'a') + "\"";
  };
  for (std::size_t size : {kLimit, kLimit + 1}) {
    for (std::size_t step : {std::size_t{1000}, std::size_t{1}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(step));
      // Carriage returns do not count.
      std::string text = frame_text(size);
      // Inserting at offset 5 turns the line end after "id: 3" into CR LF. The size stays 64 or
      // 65, because carriage returns do not count toward the limit.
      text.insert(5, "\r");
      const std::string stream = text + "\r\n\r\ndata: 2\n\n";
      EventBuffer buffer(kLimit);
      // A step of 1000 appends the whole stream at once. A step of 1 appends it byte by byte, so
      // the limit is checked either way.
      for (std::size_t at = 0; at < stream.size(); at += step) buffer.append(stream.substr(at, step));
      Taken got = take(buffer);
      if (size <= kLimit) {
        EXPECT_TRUE(std::holds_alternative<Frame>(got)) << describe(got);
      } else {
        EXPECT_TRUE(matches(got, Failed{kTooLong, "3"})) << describe(got);
      }
      // The frame after a frame that was too long is still framed normally.
      EXPECT_TRUE(matches(take(buffer), message(2)));
    }
  }
}

// Streams a frame far larger than the limit in pieces: the buffer never holds
// more than the limit and one piece, the frame is an error with its id, and
// the frames around it are framed as usual.
TEST(TakeFrame, AFrameTooLongIsDroppedAsItArrivesAndKeepsItsId) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t piece;
    std::string head;  // the frame before its long data line
    std::string tail;  // after it, up to the blank line
    std::string id;
  };
  const std::string long_id(5000, '9');
  const std::vector<Case> cases = {
      {"real limit", computer::events::kMaxFrameBytes, 64 * 1024, "id: 7\nevent: x\ndata: ", "\n", "7"},
      {"id after the data", 4096, 1000, "id: 7\ndata: ", "\nid: 8\n", "8"},
      {"id line too long to keep", 4096, 1000, "id: 7\ndata: ", "\nid: " + long_id + "\n", ""},
      {"no id", 4096, 333, ": comment\ndata: ", "\n", ""},
      {"CR LF line ends", 4096, 1000, "id: 7\r\ndata: ", "\r\n\r", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends about one eighth more than the limit. With a limit of 4096 that is 4096 + 512 = 4608
    // bytes, so the data line alone is too long.
    const std::size_t filler = c.limit + c.limit / 8;
    EventBuffer buffer(c.limit);
    std::vector<Taken> got;
    std::size_t most_held = 0;
    auto feed = [&](std::string_view bytes) {
      buffer.append(bytes);
      // Records the largest buffer size seen after any append, to check the bound below.
      most_held = std::max(most_held, buffer.size());
      for (Taken taken = take(buffer); !std::holds_alternative<NothingYet>(taken); taken = take(buffer)) {
        got.push_back(taken);
      }
    };
    // A normal frame comes first, so the error must not swallow the frames before it.
    feed("id: 1\ndata: 1\n\n" + c.head);
    const std::string piece(c.piece, 'x');
    // Sends whole pieces until at least filler bytes have gone. With 4608 bytes in pieces of 1000,
    // that is 5 pieces, 5000 bytes.
    for (std::size_t sent = 0; sent < filler; sent += c.piece) feed(piece);
    // The tail can add an id line after the long data. An id that arrives later still names the
    // error, while an id line that is itself too long leaves the id empty.
    feed(c.tail);
    // This LF closes the long frame, and the frame after it follows.
    feed("\ndata: 2\n\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(matches(got[0], message(1, "1"))) << describe(got[0]);
    EXPECT_TRUE(matches(got[1], Failed{"event frame exceeds " + std::to_string(c.limit) + " bytes", c.id}))
        << describe(got[1]);
    EXPECT_TRUE(matches(got[2], message(2))) << describe(got[2]);
    // Bytes of the long frame are dropped as they arrive, so at most one piece stays in the buffer
    // on top of the limit.
    EXPECT_LE(most_held, c.limit + c.piece);
    EXPECT_TRUE(buffer.empty());
  }
}

// ------------------------------------------------------------ the stream

Reply event_stream(std::vector<std::string> chunks, bool end = true) {
  // end_body decides whether the test server ends the body after the chunks, or leaves the stream
  // open.
  Reply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.chunks = std::move(chunks);
  reply.end_body = end;
  return reply;
}

ComputerHttpClient client_for(const HttpTestServer& server) {
  // The credential "cred" is expected in the Authorization header as "Computer cred".
  auto client = ComputerHttpClient::create(server.url(), "cred");
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Everything one connection yields until it closes or its body fails.
struct Read {
  std::vector<EventFrame> frames;
  std::vector<computer::events::EventError> broken;
  std::optional<std::string> failure;  // none: closed
};

// Opens the lease and calls next() until the stream ends. EventErrors are frame faults: they are
// collected and reading goes on. Any other error ends the read with its message. An empty item
// means the server closed the stream cleanly.
asio::awaitable<computer::http_client::RequestResult<Read>> read_lease(ComputerHttpClient client,
                                                                       std::optional<std::string> last_event_id) {
  auto opening = computer::events::open_lease(client, std::move(last_event_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Read read;
  for (;;) {
    auto reading = opened->next();
    auto item = co_await std::move(reading);
    if (!item) {
      if (auto* broken = std::get_if<computer::events::EventError>(&item.error())) {
        read.broken.push_back(*broken);
        continue;
      }
      read.failure = computer::events::message_of(item.error());
      co_return read;
    }
    if (!*item) co_return read;
    read.frames.push_back(std::move(**item));
  }
}

TEST(EventLease, OpensWithAndWithoutLastEventId) {
  HttpTestServer server([](const ServedRequest&) { return event_stream({"data: 1\n\n"}); });
  auto client = client_for(server);
  // Two leases on the same client, the first with no last id and the second with "evt-41".
  for (std::optional<std::string> last : {std::optional<std::string>(), std::optional<std::string>("evt-41")}) {
    auto read = run_async(read_lease(client, last));
    ASSERT_TRUE(read.has_value()) << read.error().display();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/computer/events");
    EXPECT_EQ(request.header("Authorization"), "Computer cred");
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
    EXPECT_EQ(request.body, "");
  }
  // With no last id, the Last-Event-ID header is left out, not sent empty.
  EXPECT_FALSE(requests[0].header("Last-Event-ID").has_value());
  EXPECT_EQ(requests[1].header("Last-Event-ID"), "evt-41");
}

TEST(EventLease, ReadsFramesAcrossChunksUntilTheStreamCloses) {
  // A keep-alive comment gives no frame, and the first frame's JSON is split across two chunks.
  HttpTestServer server([](const ServedRequest&) {
    return event_stream({": keep-alive\n\n", "id: 1\ndata: {\"type\":", "\"computer.tool.execute\"}\n\nid: 2\n",
                         "data: [2]\n\n"});
  });
  auto read = run_async(read_lease(client_for(server), std::nullopt));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(read->failure.has_value()) << *read->failure;
  ASSERT_EQ(read->frames.size(), 2u);
  EXPECT_EQ(read->frames[0].id, "1");
  EXPECT_EQ(read->frames[0].data, json::parse(R"({"type":"computer.tool.execute"})"));
  EXPECT_EQ(read->frames[1].id, "2");
  EXPECT_EQ(read->frames[1].data, json::parse("[2]"));
}

TEST(EventLease, ABrokenFrameIsReportedWithItsIdAndTheStreamReadsOn) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> frame_ids;
    std::vector<std::pair<std::string, std::string>> broken;  // id, message start
    std::optional<std::string> failure_prefix;                // none: closed
  };
  // cut makes the server drop the connection mid-body, after "data: 2" but before its blank line.
  Reply cut = event_stream({"id: 1\ndata: 1\n\n", "data: 2\n"});
  cut.cut = true;
  // A broken frame is recorded and the following frames are still read. The cut body never yields
  // frame 2 and ends as a read failure, not as a clean close.
  const std::vector<Case> cases = {
      {"frame without data", event_stream({"id: 1\ndata: 1\n\n", "id: 5\n\n", "id: 6\ndata: 3\n\n"}), {"1", "6"},
       {{"5", "event frame carried no data"}}, std::nullopt},
      {"invalid JSON", event_stream({"data: {\n\n", "id: 2\ndata: 2\n\n"}), {"2"}, {{"", "invalid event JSON: "}},
       std::nullopt},
      {"body cut off", cut, {"1"}, {}, "error reading response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const ServedRequest&) { return c.reply; });
    auto read = run_async(read_lease(client_for(server), std::nullopt));
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> ids;
    for (const auto& frame : read->frames) ids.push_back(frame.id);
    EXPECT_EQ(ids, c.frame_ids);
    ASSERT_EQ(read->broken.size(), c.broken.size());
    for (std::size_t i = 0; i < c.broken.size(); ++i) {
      EXPECT_EQ(read->broken[i].id, c.broken[i].first);
      EXPECT_TRUE(read->broken[i].message.starts_with(c.broken[i].second)) << read->broken[i].message;
    }
    EXPECT_EQ(read->failure.has_value(), c.failure_prefix.has_value());
    if (read->failure && c.failure_prefix) {
      EXPECT_TRUE(read->failure->starts_with(*c.failure_prefix)) << *read->failure;
    }
  }
}

TEST(EventLease, RefusalsAndFailuresKeepTheirClassification) {
  struct Case {
    const char* name;
    Reply reply;
    RequestError expected;
  };
  // A 401 with a JSON error body becomes a rejection that keeps the code and message. A 503 with a
  // body that is not JSON becomes a retryable error with an empty code and message.
  const std::vector<Case> cases = {
      {"unauthorized", json_reply(401, R"({"error":{"code":"unauthorized","message":"unknown credential"}})"),
       RequestError::rejected(401, "unauthorized", "unknown credential")},
      {"unavailable", json_reply(503, "maintenance"), RequestError::retryable(503, "", "")},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ServedRequest&) { return c.reply; });
    auto read = run_async(read_lease(client_for(server), std::nullopt));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
  }
}

TEST(EventLease, OpeningIsBoundedByItsLimit) {
  HttpTestServer server([](const ServedRequest&) {
    Reply reply = event_stream({"data: 1\n\n"});
    // The held reply keeps the lease from opening within the 200 ms limit passed below.
    reply.hold = true;
    return reply;
  });
  auto client = client_for(server);
  auto open = [&]() -> asio::awaitable<std::optional<RequestError>> {
    // The last event id "7" and a 200 ms open limit.
    auto opening = computer::events::open_lease(client, "7", std::chrono::milliseconds(200));
    auto opened = co_await std::move(opening);
    if (opened) co_return std::nullopt;
    co_return opened.error();
  };
  auto error = run_async(open());
  ASSERT_TRUE(error.has_value());
  // The timeout is reported as a transport failure, not as a rejection by the server.
  EXPECT_EQ(*error, RequestError::transport("event lease open timed out"));
  EXPECT_EQ(error->display(), "Computer transport failure: event lease open timed out");
  // The abandoned request's connection was closed, not kept.
  EXPECT_TRUE(server.wait_for_ended(1));
}

}  // namespace
