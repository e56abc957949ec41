// Tests of the server client: URL rules, the error model, post_receipt's
// retries, the endpoints, activation, connection reuse and cancellation,
// and HTTPS trust, all against a real local server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_client/proxy.h"
#include "support/http_test_server.h"
#include "support/io_driver.h"
#include "support/run_async.h"
#include "support/test_ca.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using computer::http_client::ComputerHttpClient;
using computer::http_client::RequestError;
using computer::http_client::RequestResult;
using nlohmann::json;
using std::chrono::milliseconds;
using test_support::HttpTestServer;
using test_support::json_reply;
using test_support::Reply;
using test_support::run_async;
using test_support::ServedRequest;

constexpr const char* kCredential = "cred/with spaces+=";

asio::awaitable<void> record_wait(std::shared_ptr<std::vector<milliseconds>> waits, milliseconds wait) {
  waits->push_back(wait);
  co_return;
}

// A client of `server` whose waits between attempts are recorded, not slept.
ComputerHttpClient client_for(const HttpTestServer& server,
                              std::shared_ptr<std::vector<milliseconds>> waits = nullptr) {
  auto client = ComputerHttpClient::create(server.url() + "/", kCredential);
  EXPECT_TRUE(client.has_value());
  if (!waits) waits = std::make_shared<std::vector<milliseconds>>();
  client->set_retry_sleep([waits](milliseconds wait) { return record_wait(waits, wait); });
  return *client;
}

RequestResult<json> post(const ComputerHttpClient& client, std::string path, json body) {
  return run_async(client.post_receipt(std::move(path), std::move(body)));
}

// ------------------------------------------------------------ server URL

TEST(NormalizeServerUrl, KeepsHttpsAndLoopbackHttpWithoutTrailingSlashes) {
  struct Case {
    const char* given;
    const char* base;
  };
  const Case cases[] = {
      {"https://vorn.example", "https://vorn.example"},
      {"https://vorn.example/", "https://vorn.example"},
      {"https://vorn.example///", "https://vorn.example"},
      {"https://vorn.example/api/", "https://vorn.example/api"},
      {"https://vorn.example:8443", "https://vorn.example:8443"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LocalHost", "http://LocalHost"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.4.5.6:9/base//", "http://127.4.5.6:9/base"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://vorn.example ", "https://vorn.example "},  // no other check, no trimming of spaces
  };
  for (const auto& c : cases) {
    auto base = computer::http_client::normalize_server_url(c.given);
    ASSERT_TRUE(base.has_value()) << c.given;
    EXPECT_EQ(*base, c.base) << c.given;
  }
}

TEST(NormalizeServerUrl, RefusesOtherSchemesAndPlainHttpBeyondThisMachine) {
  const char* cases[] = {
      "",
      "/",
      "///",
      "ftp://vorn.example",
      "HTTPS://vorn.example",
      "Http://localhost",
      "https:/vorn.example",
      "https://",
      "http://",
      "vorn.example",
      " https://vorn.example",
      "http://vorn.example",
      "http://10.0.0.1:8080",
      "http://localhost.vorn.example",
      "http://localhost@vorn.example",
      "http://[::2]:80",
      "http://128.0.0.1",
  };
  for (const char* given : cases) {
    auto base = computer::http_client::normalize_server_url(given);
    ASSERT_FALSE(base.has_value()) << given;
    EXPECT_EQ(base.error(), RequestError::invalid_server_url(given));
    EXPECT_EQ(base.error().display(), std::string("invalid Computer server URL: ") + given);
    EXPECT_FALSE(base.error().is_retryable());
  }
}

TEST(ComputerHttpClient, CreateRefusesAnInvalidUrlAsGiven) {
  auto client = ComputerHttpClient::create("http://vorn.example//", "c");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().display(), "invalid Computer server URL: http://vorn.example//");
}

TEST(ComputerHttpClient, EndpointAndAuthorization) {
  auto client = ComputerHttpClient::create("https://vorn.example/", " secret ");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base_url(), "https://vorn.example");
  EXPECT_EQ(client->endpoint("/v1/computer/settlements"), "https://vorn.example/v1/computer/settlements");
  EXPECT_EQ(client->authorization(), "Computer  secret ");
}

// ------------------------------------------------------------ error model

TEST(ClassifyError, ReadsTheErrorObjectOrTheTopLevel) {
  struct Case {
    std::uint16_t status;
    json body;
    RequestError expected;
  };
  const std::vector<Case> cases = {
      {503, json::parse(R"({"error":{"code":"busy","message":"later"}})"),
       RequestError::retryable(503, "busy", "later")},
      {500, nullptr, RequestError::retryable(500, "", "")},
      {409, json::parse(R"({"code":"conflict","message":"again","retryable":true})"),
       RequestError::retryable(409, "conflict", "again")},
      {409, json::parse(R"({"code":"conflict","message":"no","retryable":false})"),
       RequestError::rejected(409, "conflict", "no")},
      {409, json::parse(R"({"code":"conflict","retryable":"true"})"), RequestError::rejected(409, "conflict", "")},
      {400, json::parse(R"({"error":{"code":"bad","retryable":true},"retryable":false})"),
       RequestError::retryable(400, "bad", "")},
      // An `error` that is not an object leaves the top level as the source.
      {400, json::parse(R"({"error":"text","code":"top","message":"level"})"),
       RequestError::rejected(400, "top", "level")},
      {401, json::parse(R"({"error":{"code":7,"message":["x"]}})"), RequestError::rejected(401, "", "")},
      {404, json::parse(R"([1,2])"), RequestError::rejected(404, "", "")},
      {300, json::parse(R"("text")"), RequestError::rejected(300, "", "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computer::http_client::classify_error(c.status, c.body), c.expected) << c.body.dump();
  }
}

TEST(RequestError, DisplayDebugAndRetryability) {
  struct Case {
    RequestError error;
    const char* display;
    const char* debug;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {RequestError::invalid_server_url("ftp://x"), "invalid Computer server URL: ftp://x",
       R"(InvalidServerUrl("ftp://x"))", false},
      {RequestError::transport("event lease open timed out"), "Computer transport failure: event lease open timed out",
       R"(Transport("event lease open timed out"))", true},
      {RequestError::rejected(401, "unauthorized", "bad \"credential\""), "unauthorized: bad \"credential\"",
       R"(Rejected { status: 401, code: "unauthorized", message: "bad \"credential\"" })", false},
      {RequestError::retryable(503, "", ""), "HTTP 503 Service Unavailable",
       R"(Retryable { status: 503, code: "", message: "" })", true},
      {RequestError::rejected(501, "", ""), "HTTP 501 Not Implemented",
       R"(Rejected { status: 501, code: "", message: "" })", false},
      {RequestError::rejected(432, "", ""), "HTTP 432", R"(Rejected { status: 432, code: "", message: "" })", false},
      {RequestError::rejected(409, "conflict", ""), "conflict: ",
       R"(Rejected { status: 409, code: "conflict", message: "" })", false},
      {RequestError::retryable(502, "", "gateway down"), ": gateway down",
       R"(Retryable { status: 502, code: "", message: "gateway down" })", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.is_retryable(), c.retryable);
  }
}

// ------------------------------------------------------------ post_receipt

TEST(PostReceipt, SendsJsonWithTheCredentialAndReturnsTheAnswer) {
  HttpTestServer server([](const ServedRequest&) { return json_reply(200, R"({"recorded":true})"); });
  auto client = client_for(server);
  json body = {{"invocationId", "abc"}, {"outcome", {{"status", "completed"}}}};
  auto answer = run_async(client.settle(body));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, json::parse(R"({"recorded":true})"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/computer/settlements");
  EXPECT_EQ(request.header("Authorization"), std::string("Computer ") + kCredential);
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(request.header("User-Agent").has_value());
  EXPECT_FALSE(request.header("Last-Event-ID").has_value());
  EXPECT_EQ(request.body, body.dump());
}

TEST(PostReceipt, RetriesAServerErrorFiveTimesWithDoublingWaits) {
  HttpTestServer server([](const ServedRequest&) {
    return json_reply(503, R"({"error":{"code":"overloaded","message":"try later"}})");
  });
  auto waits = std::make_shared<std::vector<milliseconds>>();
  auto client = client_for(server, waits);
  auto answer = post(client, "/v1/computer/settlements", json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), RequestError::retryable(503, "overloaded", "try later"));
  EXPECT_EQ(answer.error().display(), "overloaded: try later");
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(*waits, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400),
                                                milliseconds(800)}));
}

TEST(PostReceipt, TopLevelRetryableDecidesAboutAnotherAttempt) {
  struct Case {
    const char* body;
    RequestError expected;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {R"({"code":"busy","message":"again","retryable":true})", RequestError::retryable(409, "busy", "again"), 5},
      {R"({"code":"stale","message":"final","retryable":false})", RequestError::rejected(409, "stale", "final"), 1},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ServedRequest&) { return json_reply(409, c.body); });
    auto answer = post(client_for(server), "/v1/computer/command-events", json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(server.requests().size(), c.attempts) << c.body;
  }
}

TEST(PostReceipt, NonJsonErrorBodyIsRejectedWithEmptyCodeAndMessage) {
  HttpTestServer server([](const ServedRequest&) {
    Reply reply;
    reply.status = 400;
    reply.body = "<html>bad request</html>";
    return reply;
  });
  auto answer = post(client_for(server), "/v1/computer/environment", json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), RequestError::rejected(400, "", ""));
  EXPECT_EQ(answer.error().display(), "HTTP 400 Bad Request");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PostReceipt, SuccessWithEmptyOrNonJsonBodyIsNull) {
  for (const char* body : {"", "not json", "{\"a\":"}) {
    HttpTestServer server([&](const ServedRequest&) { return json_reply(200, body); });
    auto answer = post(client_for(server), "/computer/management-result", json::object());
    ASSERT_TRUE(answer.has_value()) << body;
    EXPECT_TRUE(answer->is_null()) << body;
  }
}

// Answers beyond the limit are not read: a success is a Transport failure, an
// error reads as having no usable body. Announced by Content-Length or not.
TEST(PostReceipt, AnswerBodiesBeyondTheLimitAreNotRead) {
  const std::size_t kLimit = computer::http_client::kAnswerBodyLimit;
  // A JSON object of exactly `size` bytes.
  auto body_of = [](std::size_t size, const std::string& code) {
    std::string head = R"({"error":{"code":")" + code + R"("},"pad":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  struct Case {
    const char* name;
    unsigned status;
    std::size_t size;
    bool chunked;
    std::optional<RequestError> expected;  // none: a success
  };
  const auto too_long = RequestError::transport("response body exceeds 1048576 bytes");
  const std::vector<Case> cases = {
      {"success at the limit", 200, kLimit, false, std::nullopt},
      {"success one byte more", 200, kLimit + 1, false, too_long},
      {"chunked success beyond", 200, 2 * kLimit, true, too_long},
      {"error at the limit", 409, kLimit, false, RequestError::rejected(409, "big", "")},
      {"error beyond", 409, kLimit + 1, false, RequestError::rejected(409, "", "")},
      {"chunked error beyond", 503, 2 * kLimit, true, RequestError::retryable(503, "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const ServedRequest&) {
      Reply reply = json_reply(c.status, body_of(c.size, "big"));
      if (c.chunked) reply.chunks = std::vector<std::string>{reply.body.substr(0, kLimit), reply.body.substr(kLimit)};
      return reply;
    });
    auto answer = run_async(client_for(server).attempt_receipt("/v1/computer/settlements", json::object()));
    if (c.expected) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.expected);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().display();
      EXPECT_EQ((*answer)["error"]["code"], "big");
    }
  }
}

TEST(AnswerBodyLimit, AppliesToTheBlobPreparation) {
  HttpTestServer server([](const ServedRequest&) {
    return json_reply(200, R"({"pad":")" + std::string(computer::http_client::kAnswerBodyLimit, 'a') + "\"}");
  });
  computer::http_client::BlobUpload upload{"/nonexistent", std::string(64, 'a'), 1, "app"};
  auto uploaded = run_async(client_for(server).upload_snapshot(upload));
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error(), "blob prepare failed: response body exceeds 1048576 bytes");
}

TEST(PostReceipt, RejectedOutcomeAskingForRetryIsRetryable) {
  struct Case {
    const char* body;
    std::optional<RequestError> expected;  // none: a success
    std::size_t attempts;
  };
  const std::string kText = "Vorn rejected the result and asked for another attempt";
  const std::vector<Case> cases = {
      {R"({"outcome":"rejected","retryable":true})", RequestError::retryable(200, "result_conflict", kText), 5},
      {R"({"outcome":"rejected","retryable":true,"error":{"code":"lease_moved"}})",
       RequestError::retryable(200, "lease_moved", kText), 5},
      {R"({"outcome":"rejected","retryable":true,"error":{"code":3}})",
       RequestError::retryable(200, "result_conflict", kText), 5},
      {R"({"outcome":"rejected"})", std::nullopt, 1},
      {R"({"outcome":"rejected","retryable":"yes"})", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ServedRequest&) { return json_reply(200, c.body); });
    auto answer = post(client_for(server), "/v1/computer/settlements", json::object());
    if (c.expected) {
      ASSERT_FALSE(answer.has_value()) << c.body;
      EXPECT_EQ(answer.error(), *c.expected);
    } else {
      ASSERT_TRUE(answer.has_value()) << c.body;
      EXPECT_EQ(*answer, json::parse(c.body));
    }
    EXPECT_EQ(server.requests().size(), c.attempts) << c.body;
  }
}

TEST(PostReceipt, SucceedsWhenALaterAttemptSucceedsWithRealWaits) {
  std::atomic<int> answered{0};
  HttpTestServer server([&](const ServedRequest&) {
    if (answered.fetch_add(1) < 2) return json_reply(502, "{}");
    return json_reply(200, R"({"receipt":"r-1"})");
  });
  auto client = ComputerHttpClient::create(server.url(), kCredential);
  ASSERT_TRUE(client.has_value());
  auto answer = post(*client, "/v1/computer/settlements", json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ((*answer)["receipt"], "r-1");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(PostReceipt, UnreachableServerIsATransportFailureRetried) {
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto client = ComputerHttpClient::create("http://127.0.0.1:" + std::to_string(port), kCredential);
  ASSERT_TRUE(client.has_value());
  auto waits = std::make_shared<std::vector<milliseconds>>();
  client->set_retry_sleep([waits](milliseconds wait) { return record_wait(waits, wait); });
  auto answer = post(*client, "/v1/computer/settlements", json::object());
  ASSERT_FALSE(answer.has_value());
  const auto* transport = answer.error().as<RequestError::Transport>();
  ASSERT_NE(transport, nullptr) << answer.error().debug();
  EXPECT_NE(transport->message.find("Connection refused"), std::string::npos) << transport->message;
  EXPECT_EQ(waits->size(), 4u);
}

// ------------------------------------------------------------ endpoints

computer::protocol::CommandStateReport sample_report() {
  computer::protocol::CommandStateReport report;
  report.event_id = "e-1";
  report.command_id = "c-1";
  report.origin_invocation_id = "i-1";
  report.owner = {"app", "subject", "thread", "agent"};
  report.revision = 3;
  report.stable_key = "k";
  report.cursor = "0";
  report.output_file = "/tmp/out";
  return report;
}

TEST(Endpoints, EachReportGoesToItsPathAsItsRecord) {
  HttpTestServer server([](const ServedRequest&) { return json_reply(200, R"({"ok":true})"); });
  auto client = client_for(server);
  computer::protocol::EnvironmentReport environment;
  environment.revision = 1;
  environment.os = "macos";
  computer::protocol::ManagementResult management{"r-1", "files-list", computer::protocol::completed(json::array()),
                                                  "2026-01-01T00:00:00.000Z"};
  computer::protocol::CommandRecovery recovery{{sample_report()}};

  struct Sent {
    RequestResult<json> answer;
    std::string path;
    std::string body;
  };
  std::vector<Sent> sent;
  sent.push_back({run_async(client.report_command(sample_report())), "/v1/computer/command-events",
                  sample_report().to_json().dump()});
  sent.push_back({run_async(client.report_command_recovery(recovery)), "/v1/computer/command-recovery",
                  recovery.to_json().dump()});
  sent.push_back({run_async(client.report_environment(environment)), "/v1/computer/environment",
                  environment.to_json().dump()});
  sent.push_back({run_async(client.post_management_result(management)), "/computer/management-result",
                  management.to_json().dump()});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].answer.has_value()) << sent[i].path;
    EXPECT_EQ(*sent[i].answer, json::parse(R"({"ok":true})"));
    EXPECT_EQ(requests[i].target, sent[i].path);
    EXPECT_EQ(requests[i].body, sent[i].body);
    EXPECT_EQ(requests[i].header("Authorization"), std::string("Computer ") + kCredential);
  }
}

TEST(Endpoints, ARecordThatCannotBeEncodedIsATransportFailureWithoutARequest) {
  HttpTestServer server([](const ServedRequest&) { return json_reply(200, "{}"); });
  auto client = client_for(server);
  computer::protocol::EnvironmentReport environment;
  environment.shell = std::string("/bin/\xff");
  auto answer = run_async(client.report_environment(environment));
  ASSERT_FALSE(answer.has_value());
  const auto* transport = answer.error().as<RequestError::Transport>();
  ASSERT_NE(transport, nullptr);
  EXPECT_NE(transport->message.find("UTF-8"), std::string::npos) << transport->message;
  EXPECT_TRUE(server.requests().empty());
}

// ------------------------------------------------------------ activation

computer::protocol::ActivationRequest sample_activation() { return {" code-1 ", "studio", "/Users/ada"}; }

TEST(Activate, ExchangesTheCodeWithoutCredential) {
  HttpTestServer server([](const ServedRequest&) {
    return json_reply(200, R"({"computer_id":"cmp-1","credential":"secret","extra":1})");
  });
  auto activated = run_async(computer::http_client::activate(server.url() + "//", sample_activation()));
  ASSERT_TRUE(activated.has_value()) << activated.error();
  EXPECT_EQ(activated->computer_id, "cmp-1");
  EXPECT_EQ(activated->credential, "secret");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/activate_computer");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"activation_code":" code-1 ","hostname":"studio","home_directory":"/Users/ada"})");
}

TEST(Activate, FailuresCarryTheirTexts) {
  struct Case {
    Reply reply;
    std::string message;
  };
  std::vector<Case> cases = {
      {json_reply(200, R"({"credential":"secret"})"), "invalid activation response: missing field `computer_id`"},
      {json_reply(401, R"({"error":{"code":"invalid_code","message":"unknown activation code"}})"),
       "invalid_code: unknown activation code"},
      {json_reply(503, "down"), "HTTP 503 Service Unavailable"},
      {json_reply(200, R"({"pad":")" + std::string(computer::http_client::kAnswerBodyLimit, 'a') + "\"}"),
       "Computer transport failure: response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ServedRequest&) { return c.reply; });
    auto activated = run_async(computer::http_client::activate(server.url(), sample_activation()));
    ASSERT_FALSE(activated.has_value());
    EXPECT_EQ(activated.error(), c.message);
    EXPECT_EQ(server.requests().size(), 1u) << "activation is never retried";
  }
  auto refused = run_async(computer::http_client::activate("http://vorn.example", sample_activation()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid Computer server URL: http://vorn.example");
}

// ------------------------------------------------------------ connection pool

struct PoolFigures {
  std::vector<bool> succeeded;
  std::uint64_t opened = 0;
  std::size_t idle = 0;
};

// Posts `count` receipts one after the other on one io_context.
asio::awaitable<PoolFigures> post_in_sequence(ComputerHttpClient client, int count) {
  PoolFigures figures;
  for (int i = 0; i < count; ++i) {
    auto posting = client.attempt_receipt("/v1/computer/settlements", json::object());
    auto answer = co_await std::move(posting);
    figures.succeeded.push_back(answer.has_value());
  }
  figures.opened = client.client().connections_opened();
  figures.idle = co_await client.client().idle_connections();
  co_return figures;
}

TEST(ConnectionPool, ReusesOneConnectionForSequentialRequests) {
  HttpTestServer server([](const ServedRequest&) { return json_reply(200, "{}"); });
  auto figures = run_async(post_in_sequence(client_for(server), 3));
  EXPECT_EQ(figures.succeeded, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(figures.opened, 1u);
  EXPECT_EQ(figures.idle, 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(ConnectionPool, ClosedConnectionsAreNotReused) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply announced = json_reply(200, "{}");
  announced.close = true;  // "Connection: close"
  Reply silent = json_reply(200, "{}");
  silent.drop_after = true;  // keep-alive announced, then closed
  for (const auto& c : {Case{"announced", announced}, Case{"silent", silent}}) {
    HttpTestServer server([&](const ServedRequest&) { return c.reply; });
    auto client = client_for(server);
    auto run = [&]() -> asio::awaitable<PoolFigures> {
      PoolFigures figures;
      for (int i = 0; i < 2; ++i) {
        auto posting = client.attempt_receipt("/v1/computer/settlements", json::object());
        auto answer = co_await std::move(posting);
        figures.succeeded.push_back(answer.has_value());
        // Wait until the server has really closed the connection.
        while (server.connections_ended() < static_cast<std::size_t>(i + 1)) {
          auto executor = co_await asio::this_coro::executor;
          asio::steady_timer tick(executor, milliseconds(5));
          co_await tick.async_wait(asio::use_awaitable);
        }
      }
      figures.opened = client.client().connections_opened();
      co_return figures;
    };
    auto figures = run_async(run());
    EXPECT_EQ(figures.succeeded, (std::vector<bool>{true, true})) << c.name;
    EXPECT_EQ(figures.opened, 2u) << c.name;
    EXPECT_EQ(server.connections_accepted(), 2u) << c.name;
  }
}

TEST(ConnectionPool, AnswerThatClosesItsConnectionIsNotPooled) {
  Reply announced = json_reply(200, "{}");
  announced.close = true;  // "Connection: close"
  HttpTestServer server([&](const ServedRequest&) { return announced; });
  auto figures = run_async(post_in_sequence(client_for(server), 1));
  EXPECT_EQ(figures.succeeded, (std::vector<bool>{true}));
  EXPECT_EQ(figures.idle, 0u);
}

TEST(Response, KeptPastItsIoContextLosesItsConnection) {
  HttpTestServer server([](const ServedRequest&) {
    Reply reply;
    reply.chunks = std::vector<std::string>{"first piece"};
    reply.end_body = false;
    return reply;
  });
  auto client = computer::http_client::HttpClient::build();
  ASSERT_TRUE(client.has_value());
  // run_async destroys its io_context before it returns the answer.
  auto sent = run_async(client->send({"GET", server.url() + "/stream", {}, std::nullopt, std::nullopt}));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(server.wait_for_ended(1)) << "the connection was closed with its io_context";
  auto piece = run_async(sent->next_chunk());
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error(), "response body is no longer readable");
}

// ------------------------------------------------------------ file bodies

TEST(FileBody, StreamsTheFileWithItsLengthAndNothingElse) {
  test_support::TempDir dir;
  // Not a multiple of the chunk size, and with every byte value.
  std::string content;
  for (std::size_t i = 0; i < 5 * computer::http_client::kFileBodyChunk + 1234; ++i) {
    content.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
  }
  const std::string path = dir / "upload.bin";
  test_support::write_file(path, content);

  HttpTestServer server([](const ServedRequest&) { return json_reply(200, "{}"); });
  auto client = computer::http_client::HttpClient::build();
  ASSERT_TRUE(client.has_value());
  auto put = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
    computer::http_client::Request request{"PUT", server.url() + "/v1/blobs/x", {{"X-Test", "1"}}, std::nullopt,
                                           computer::http_client::FileBody{path, content.size()}};
    auto sending = client->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    auto reading = sent->read_to_end(1 << 20);
    co_return co_await std::move(reading);
  };
  for (int round = 0; round < 2; ++round) {
    auto answer = run_async(put());
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_TRUE(request.body == content) << "body of " << request.body.size() << " bytes differs";
    EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Test", "Content-Length"}));
  }
}

TEST(FileBody, AFileThatIsNotAsDeclaredSendsNothing) {
  test_support::TempDir dir;
  const std::string path = dir / "body";
  test_support::write_file(path, "12345");
  std::filesystem::create_symlink(path, dir / "link");
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t size;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing", dir / "missing", 5, "could not open request body file " + dir / "missing" + ": No such file"},
      {"directory", dir.path(), 5, "could not open request body file " + dir.path() + ": Is a directory"},
      {"symbolic link", dir / "link", 5, "could not open request body file " + dir / "link" + ": Too many levels"},
      {"shorter than declared", path, 6, "request body file " + path + " holds 5 bytes, not 6"},
      {"longer than declared", path, 4, "request body file " + path + " holds 5 bytes, not 4"},
  };
  HttpTestServer server([](const ServedRequest&) { return json_reply(200, "{}"); });
  auto client = computer::http_client::HttpClient::build();
  ASSERT_TRUE(client.has_value());
  for (const auto& c : cases) {
    computer::http_client::Request request{"PUT", server.url() + "/b", {}, std::nullopt,
                                           computer::http_client::FileBody{c.path, c.size}};
    auto sent = run_async(client->send(std::move(request)));
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_NE(sent.error().find(c.cause), std::string::npos) << c.name << ": " << sent.error();
    EXPECT_TRUE(sent.error().starts_with("error sending request for url (" + server.url() + "/b): "))
        << sent.error();
  }
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// Points SSL_CERT_FILE at a file for the life of the object.
class TrustedCertificates {
 public:
  explicit TrustedCertificates(const std::string& pem) : file_(dir_ / "ca.pem") {
    test_support::write_file(file_, pem);
    const char* previous = std::getenv("SSL_CERT_FILE");
    if (previous) previous_ = previous;
    setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }
  ~TrustedCertificates() {
    if (previous_) {
      setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  test_support::TempDir dir_;
  std::string file_;
  std::optional<std::string> previous_;
};

HttpTestServer::Tls tls_of(const test_support::IssuedCertificate& issued) {
  return {issued.certificate_pem, issued.key_pem};
}

TEST(ConnectionPool, CancelledRequestLeavesNoConnectionBehind) {
  test_support::TestCertificateAuthority authority;
  TrustedCertificates trusted(authority.certificate_pem());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::atomic<int> seen{0};
    std::optional<HttpTestServer::Tls> certificate;
    if (tls) certificate = tls_of(authority.issue({}, {"127.0.0.1"}));
    HttpTestServer server(
        [&](const ServedRequest&) {
          Reply reply = json_reply(200, R"({"n":1})");
          reply.hold = seen.fetch_add(1) == 1;  // the second request is never answered
          return reply;
        },
        certificate);
    auto client = client_for(server);
    asio::io_context io;

    auto first = test_support::spawn_recorded(io, [client]() {
      return client.attempt_receipt("/v1/computer/settlements", json::object());
    });
    ASSERT_TRUE(test_support::run_until(io, [&] { return first->done; }));
    ASSERT_TRUE(first->value && first->value->has_value());

    // The second request reuses the idle connection; cancel it while its answer is held.
    asio::cancellation_signal cancel;
    auto second = test_support::spawn_recorded(
        io, [client]() { return client.post_receipt("/v1/computer/settlements", json::object()); },
        cancel.slot());
    ASSERT_TRUE(test_support::run_until(io, [&] { return server.requests().size() == 2; }));
    EXPECT_EQ(server.requests()[1].connection, 1u);
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(test_support::run_until(io, [&] { return second->done; }));
    EXPECT_FALSE(second->value && second->value->has_value());

    // The half-used connection was closed, not pooled.
    EXPECT_TRUE(server.wait_for_ended(1));
    auto counting = test_support::spawn_recorded(io, [client]() { return client.client().idle_connections(); });
    ASSERT_TRUE(test_support::run_until(io, [&] { return counting->done; }));
    EXPECT_EQ(counting->value, std::optional<std::size_t>(0));

    // A third request is answered on a new connection.
    auto third = test_support::spawn_recorded(io, [client]() {
      return client.attempt_receipt("/v1/computer/settlements", json::object());
    });
    ASSERT_TRUE(test_support::run_until(io, [&] { return third->done; }));
    ASSERT_TRUE(third->value && third->value->has_value());
    EXPECT_EQ(**third->value, json::parse(R"({"n":1})"));
    EXPECT_EQ(client.client().connections_opened(), 2u);
    EXPECT_EQ(server.connections_accepted(), 2u);
    EXPECT_EQ(server.requests()[2].connection, 2u);
  }
}

// The keepalive settings of this process's sockets connected to `port`.
struct Keepalive {
  int on = 0;
  int idle = 0;
  int interval = 0;
  int probes = 0;
  friend bool operator==(const Keepalive&, const Keepalive&) = default;
};

std::vector<Keepalive> sockets_connected_to(std::uint16_t port) {
  std::vector<Keepalive> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    Keepalive options;
    auto read = [fd](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
    };
    options.on = read(SOL_SOCKET, SO_KEEPALIVE);
    options.idle = read(IPPROTO_TCP, TCP_KEEPIDLE);
    options.interval = read(IPPROTO_TCP, TCP_KEEPINTVL);
    options.probes = read(IPPROTO_TCP, TCP_KEEPCNT);
    found.push_back(options);
  }
  return found;
}

TEST(ConnectionPool, EveryConnectionProbesAnIdlePeer) {
  test_support::TestCertificateAuthority authority;
  TrustedCertificates trusted(authority.certificate_pem());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::optional<HttpTestServer::Tls> certificate;
    if (tls) certificate = tls_of(authority.issue({}, {"127.0.0.1"}));
    HttpTestServer server(
        [](const ServedRequest&) {
          Reply reply;
          reply.headers = {{"Content-Type", "text/event-stream"}};
          reply.chunks = std::vector<std::string>{": open\n\n"};
          reply.end_body = false;
          return reply;
        },
        certificate);
    auto client = client_for(server);
    // The event stream stays open while its socket is looked at.
    auto look = [&]() -> asio::awaitable<std::vector<Keepalive>> {
      auto opening = client.open_events(std::nullopt);
      auto stream = co_await std::move(opening);
      EXPECT_TRUE(stream.has_value());
      co_return sockets_connected_to(server.port());
    };
    EXPECT_EQ(run_async(look()), std::vector<Keepalive>({{1, 30, 10, 3}}));
  }
}

TEST(ConnectionPool, AnswerDroppedBeforeItsEndClosesItsConnection) {
  HttpTestServer server([](const ServedRequest&) {
    Reply reply;
    reply.chunks = std::vector<std::string>{"first piece"};
    reply.end_body = false;
    return reply;
  });
  auto client = client_for(server);
  auto run = [&]() -> asio::awaitable<std::size_t> {
    {
      auto sending = client.client().send({"GET", server.url() + "/stream", {}, std::nullopt, std::nullopt});
      auto response = co_await std::move(sending);
      EXPECT_TRUE(response.has_value());
      auto reading = response->next_chunk();
      auto piece = co_await std::move(reading);
      EXPECT_TRUE(piece.has_value() && *piece == std::optional<std::string>("first piece"));
    }
    co_return co_await client.client().idle_connections();
  };
  EXPECT_EQ(run_async(run()), 0u);
  EXPECT_TRUE(server.wait_for_ended(1));
}

// ------------------------------------------------------------ HTTPS

TEST(Https, ConnectLimitCoversTheHandshake) {
  // A listener that never accepts: TCP connects, the TLS handshake never ends.
  asio::io_context listener_io;
  asio::ip::tcp::acceptor silent(listener_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = computer::http_client::HttpClient::build({.connect_timeout = milliseconds(200)});
  ASSERT_TRUE(client.has_value());
  computer::http_client::Request request{
      "GET", "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", {}, std::nullopt, std::nullopt};
  auto sent = run_async(client->send(request));
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().find("connection timed out"), std::string::npos) << sent.error();
  EXPECT_EQ(client->connections_opened(), 0u);
}

TEST(Https, TrustsTheAuthorityNamedBySslCertFile) {
  test_support::TestCertificateAuthority authority;
  TrustedCertificates trusted(authority.certificate_pem());
  HttpTestServer server([](const ServedRequest&) { return json_reply(200, R"({"tls":true})"); },
                        tls_of(authority.issue({"localhost"}, {"127.0.0.1"})));

  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto client = ComputerHttpClient::create(server.url(host), kCredential);
    ASSERT_TRUE(client.has_value());
    auto figures = run_async(post_in_sequence(*client, 2));
    EXPECT_EQ(figures.succeeded, (std::vector<bool>{true, true})) << host;
    EXPECT_EQ(figures.opened, 1u) << host;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].server_name, "") << "no SNI for an IP address";
  EXPECT_EQ(requests[2].server_name, "localhost");
  EXPECT_EQ(requests[2].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(Https, RefusesAServerThatTheTrustStoreDoesNotVouchFor) {
  test_support::TestCertificateAuthority authority;
  test_support::TestCertificateAuthority stranger;
  struct Case {
    const char* name;
    test_support::IssuedCertificate certificate;
    std::string trusted;
    const char* host;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unknown authority", stranger.issue({"localhost"}, {"127.0.0.1"}), authority.certificate_pem(), "127.0.0.1",
       "unable to get local issuer certificate"},
      {"other host name", authority.issue({"vorn.example"}, {}), authority.certificate_pem(), "localhost",
       "hostname mismatch"},
      {"other address", authority.issue({"localhost"}, {"127.0.0.2"}), authority.certificate_pem(), "127.0.0.1",
       "IP address mismatch"},
  };
  for (const auto& c : cases) {
    TrustedCertificates trusted(c.trusted);
    HttpTestServer server([](const ServedRequest&) { return json_reply(200, "{}"); }, tls_of(c.certificate));
    auto client = ComputerHttpClient::create(server.url(c.host), kCredential);
    ASSERT_TRUE(client.has_value());
    auto answer = run_async(client->attempt_receipt("/v1/computer/settlements", json::object()));
    ASSERT_FALSE(answer.has_value()) << c.name;
    const auto* transport = answer.error().as<RequestError::Transport>();
    ASSERT_NE(transport, nullptr) << c.name;
    EXPECT_NE(transport->message.find("certificate verify failed"), std::string::npos) << transport->message;
    EXPECT_NE(transport->message.find(c.reason), std::string::npos) << transport->message;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(Proxy, AddressesGiveHostPortAndBasicCredentials) {
  using computer::http_client::parse_proxy;
  struct Case {
    std::string address;
    std::string display;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases{
      {"http://proxy.example:3128", "proxy.example:3128", std::nullopt},
      {"proxy.example:3128", "proxy.example:3128", std::nullopt},
      {"http://proxy.example", "proxy.example:1080", std::nullopt},
      {"HTTP://10.0.0.1:8080/", "10.0.0.1:8080", std::nullopt},
      {"http://[::1]:3128", "[::1]:3128", std::nullopt},
      // base64("alice:s3cret") and base64("a b:p@ss") after percent-decoding
      {"http://alice:s3cret@proxy.example:3128", "proxy.example:3128", "Basic YWxpY2U6czNjcmV0"},
      {"http://a%20b:p%40ss@proxy.example:3128", "proxy.example:3128", "Basic YSBiOnBAc3M="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto proxy = parse_proxy(c.address);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->display, c.display);
    EXPECT_EQ(proxy->authorization, c.authorization);
  }
  for (const std::string bad : {"socks5://proxy.example:1080", "https://proxy.example", "http://:3128",
                                "http://proxy.example:99999", "http://alice:s3cret@[::1"}) {
    SCOPED_TRACE(bad);
    auto proxy = parse_proxy(bad);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().find("s3cret"), std::string::npos) << "a password in an error text";
  }
}

TEST(Proxy, NoProxyEntriesMatchHostsDomainsAndPorts) {
  using computer::http_client::bypasses_proxy;
  struct Case {
    std::vector<std::string> no_proxy;
    std::string host;
    std::uint16_t port;
    bool bypassed;
  };
  const std::vector<Case> cases{
      {{"*"}, "anything.example", 443, true},
      {{"example.com"}, "example.com", 443, true},
      {{"example.com"}, "api.example.com", 443, true},
      {{".example.com"}, "api.example.com", 443, true},
      {{"*.example.com"}, "api.example.com", 443, true},
      {{"example.com"}, "EXAMPLE.COM", 443, true},
      {{"example.com"}, "badexample.com", 443, false},
      {{"example.com:8443"}, "api.example.com", 8443, true},
      {{"example.com:8443"}, "api.example.com", 443, false},
      {{"127.0.0.1"}, "127.0.0.1", 80, true},
      {{"0.0.1"}, "127.0.0.1", 80, false},
      {{"::1"}, "::1", 80, true},
      {{"[::1]:8080"}, "::1", 8080, true},
      {{"[::1]:8080"}, "::1", 80, false},
      {{}, "example.com", 443, false},
      {{"other.example", "example.com"}, "example.com", 443, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host, c.port), c.bypassed);
  }
}

TEST(Proxy, EachSchemeHasItsVariableThenAllProxy) {
  using computer::http_client::proxy_for;
  using computer::http_client::proxy_settings;
  static std::map<std::string, std::string> variables;
  auto lookup = [](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  variables = {{"HTTPS_PROXY", "http://secure.example:1"},
               {"http_proxy", "http://plain.example:2"},
               {"HTTP_PROXY", "http://ignored.example:3"},
               {"no_proxy", "internal.example, localhost"}};
  auto settings = proxy_settings(lookup);
  EXPECT_EQ(proxy_for(settings, true, "api.example", 443).value()->display, "secure.example:1");
  EXPECT_EQ(proxy_for(settings, false, "api.example", 80).value()->display, "plain.example:2");
  EXPECT_FALSE(proxy_for(settings, true, "db.internal.example", 443));
  EXPECT_FALSE(proxy_for(settings, false, "localhost", 80));

  variables = {{"ALL_PROXY", "http://every.example:4"}, {"https_proxy", ""}};
  settings = proxy_settings(lookup);
  EXPECT_EQ(proxy_for(settings, true, "api.example", 443).value()->display, "every.example:4");
  EXPECT_EQ(proxy_for(settings, false, "api.example", 80).value()->display, "every.example:4");

  variables = {{"HTTPS_PROXY", "socks5://x:1"}};
  settings = proxy_settings(lookup);
  auto chosen = proxy_for(settings, true, "api.example", 443);
  ASSERT_TRUE(chosen);
  ASSERT_FALSE(*chosen);
  EXPECT_EQ(chosen->error(), "invalid proxy address in HTTPS_PROXY: only http proxies are supported, not socks5");
  EXPECT_FALSE(proxy_for(settings, false, "api.example", 80));

  variables.clear();
  settings = proxy_settings(lookup);
  EXPECT_FALSE(proxy_for(settings, true, "api.example", 443));
}

}  // namespace
