// The rules of the device login's records and helpers: the grant, the
// approved identity, HTTP error messages, the cancellation flag, the
// browser opener and how the login command quotes a path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorization/approval.h"
#include "authorization/browser.h"
#include "authorization/cancelled.h"
#include "authorization/grant.h"
#include "authorization/http_error.h"
#include "authorization/poll.h"
#include "authorization/post.h"
#include "login.h"
#include "support/http_test_server.h"
#include "support/run_async.h"
#include "support/test_support.h"

namespace {

using namespace tavik_link::authorization;
using test_support::TempDir;

// A grant body that passes every check. expiresIn 600 and interval 60 are the largest values
// accepted, and the unknown "extra" member is ignored.
nlohmann::json good_grant() {
  return {{"deviceCode", "device"}, {"userCode", "AB-12"}, {"verificationUri", "http://127.0.0.1:9/verify?x=1"},
          {"expiresIn", 600}, {"interval", 60}, {"extra", true}};
}

TEST(Grant, AcceptsTheLimitsAndNormalisesTheVerificationUri) {
  auto grant = read_grant(good_grant());
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->verification_uri, "http://127.0.0.1:9/verify?x=1");
  EXPECT_EQ(grant->expires_in, 600u);

  nlohmann::json edges = good_grant();
  // These values sit at the other end of each range: a 512-character device code, a 64-character
  // user code, and 1 for both expiresIn and interval.
  edges["deviceCode"] = std::string(512, 'd');
  edges["userCode"] = std::string(64, 'Z');
  edges["verificationUri"] = "HTTPS://Example.COM:443/device";
  edges["expiresIn"] = 1;
  edges["interval"] = 1;
  auto edge = read_grant(edges);
  ASSERT_TRUE(edge) << edge.error().message;
  // The scheme and host are lower-cased and the default https port 443 is dropped. info_of carries
  // the normalised form.
  EXPECT_EQ(edge->verification_uri, "https://example.com/device");
  EXPECT_EQ(info_of(*edge).verification_uri, "https://example.com/device");
}

TEST(Grant, RefusesBrokenRulesNamingTheLoginToCancelWhenItCan) {
  struct Case {
    std::string key;
    nlohmann::json value;  // null: the member is removed
    std::string message;
    bool cancellable;
  };
  const std::string unsafe = "invalid verification URL from the login server: ";
  // A value of the right type that breaks a rule gives kInvalidParameters. A wrong type, a
  // negative or fractional number, or a missing member gives kInvalidLoginResponse. cancellable
  // means the error carries the device code so the server-side login can be cancelled; that never
  // happens once deviceCode itself is bad.
  const std::vector<Case> cases{
      {"deviceCode", "", kInvalidParameters, false},
      {"deviceCode", std::string(513, 'd'), kInvalidParameters, false},
      {"deviceCode", 5, kInvalidLoginResponse, false},
      {"userCode", "AB 12", kInvalidParameters, true},
      {"userCode", "", kInvalidParameters, true},
      {"userCode", std::string(65, 'A'), kInvalidParameters, true},
      {"userCode", "AB\x1b[2J", kInvalidParameters, true},
      {"verificationUri", "http://example.com/verify", unsafe + "http is only allowed for loopback addresses; use https",
       true},
      {"verificationUri", "https://u:p@example.com/", unsafe + "the address must not carry a user name or password",
       true},
      {"verificationUri", "javascript:alert(1)",
       unsafe + "only https addresses are allowed (http for loopback addresses)", true},
      {"expiresIn", 0, kInvalidParameters, true},
      {"expiresIn", 601, kInvalidParameters, true},
      {"expiresIn", -5, kInvalidLoginResponse, false},
      {"expiresIn", 5.0, kInvalidLoginResponse, false},
      {"interval", 0, kInvalidParameters, true},
      {"interval", 61, kInvalidParameters, true},
      {"interval", nullptr, kInvalidLoginResponse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    nlohmann::json body = good_grant();
    // A null value in a case means the member is erased, not set to null.
    if (c.value.is_null()) {
      body.erase(c.key);
    } else {
      body[c.key] = c.value;
    }
    auto grant = read_grant(body);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().message, c.message);
    EXPECT_EQ(grant.error().device_code.has_value(), c.cancellable);
  }
  // A body that is not an object is an invalid response.
  EXPECT_EQ(read_grant(nlohmann::json::array()).error().message, kInvalidLoginResponse);
}

TEST(Approval, CredentialFieldsFollowTheirRule) {
  struct Case {
    nlohmann::json value;
    bool accepted;
  };
  // Accepted values are non-empty, at most 4096 characters, and kept exactly as sent, including
  // surrounding spaces. Values made only of whitespace, including the ideographic space, are
  // refused. So is any control character, whether tab, line feed, DEL or the C1 next-line
  // character, and so is any non-string.
  const std::vector<Case> cases{
      {" kept as sent ", true},
      {std::string(4096, 'c'), true},
      {"\u00e9t\u00e9", true},
      {std::string(4097, 'c'), false},
      {"", false},
      {" \t\u3000", false},
      {"line\nfeed", false},
      {"tab\tinside", false},
      {"del\x7f", false},
      {"next line\u0085", false},
      {42, false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto field = credential_field({{"credential", c.value}}, "credential");
    EXPECT_EQ(field.has_value(), c.accepted);
    if (field) {
      EXPECT_EQ(*field, c.value.get<std::string>());
    } else {
      EXPECT_EQ(field.error(), kInvalidCredential);
    }
  }
  // A missing member fails the same way as a bad value.
  EXPECT_EQ(credential_field(nlohmann::json::object(), "credential").error(), kInvalidCredential);
}

TEST(Approval, TheVornServerUrlIsNormalisedAndCheckedFirst) {
  nlohmann::json body = {{"vornServerUrl", "https://Vorn.example/api///"}, {"computerId", "id"},
                         {"credential", "secret"}};
  auto approval = read_approval(body);
  ASSERT_TRUE(approval) << approval.error();
  // Trailing slashes are stripped and the host is lower-cased.
  EXPECT_EQ(approval->vorn_server_url, "https://vorn.example/api");

  // Both the URL and the credential are now invalid, but the error names the URL, which shows the
  // URL is checked first.
  body["vornServerUrl"] = "https://vorn.example/?x=1";
  body["credential"] = "bad\n";
  EXPECT_EQ(read_approval(body).error(),
            "invalid Vorn server URL from the login server: the address must not carry a query or fragment");
}

TEST(HttpError, NamesTheStatusAndItsReasonPhrase) {
  // 410 and 429 have their own wording. Every other status names its reason phrase, or "<unknown
  // status code>" when it has none.
  const std::vector<std::pair<std::uint16_t, std::string>> cases{
      {410, "login expired; run login again"},
      {429, "too many login requests; try again later"},
      {404, "login server rejected the request (HTTP 404 Not Found)"},
      {503, "login server rejected the request (HTTP 503 Service Unavailable)"},
      {418, "login server rejected the request (HTTP 418 I'm a teapot)"},
      {302, "login server rejected the request (HTTP 302 Found)"},
      {499, "login server rejected the request (HTTP 499 <unknown status code>)"},
      {599, "login server rejected the request (HTTP 599 <unknown status code>)"},
  };
  for (const auto& [status, message] : cases) EXPECT_EQ(http_error(status), message);
}

// When set_first is true the flag is already raised before subscribing. Otherwise it is raised
// after the wait is created but before it is awaited. Returning true lets the caller see that the
// wait completed.
boost::asio::awaitable<bool> cancelled_soon(computer::sync::Watch<bool>& flag, bool set_first) {
  if (set_first) flag.send(true);
  auto waiting = cancelled(flag.subscribe());
  if (!set_first) flag.send(true);
  co_await std::move(waiting);
  co_return true;
}

TEST(Cancelled, CompletesWhenTheFlagIsOrBecomesTrueOrItsWriterIsGone) {
  for (bool set_first : {true, false}) {
    computer::sync::Watch<bool> flag(false);
    EXPECT_TRUE(test_support::run_async(cancelled_soon(flag, set_first)));
  }
  // The optional lets the writer be destroyed while the receiver still exists. If cancelled did
  // not treat a gone writer as cancellation, this call would never return.
  std::optional<computer::sync::Watch<bool>> flag(std::in_place, false);
  CancelFlag receiver = flag->subscribe();
  flag.reset();
  test_support::run_async(cancelled(receiver));  // returns: nobody can set it any more
}

// Runs open_browser with an opener script (or none) alone on PATH.
class OpenBrowser : public testing::Test {
 protected:
  // PATH is replaced by the test directory alone, so only the scripted opener can be found. If
  // PATH was unset, TearDown leaves it set to an empty string.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void opener(const std::string& body) {
    // The script must be executable, or it would not be run as a command.
    test_support::write_file(dir_ / "xdg-open", "#!/bin/sh\n" + body + "\n");
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
  }
  std::expected<void, std::string> open(const std::string& url) { return test_support::run_async(open_browser(url)); }

  TempDir dir_;
  std::string saved_path_;
};

TEST_F(OpenBrowser, RunsTheOpenerWithTheCheckedUrl) {
  // The script records its argument count and first argument. "1|…" then proves it got exactly one
  // argument, the normalised URL.
  opener("printf '%s|%s' \"$#\" \"$1\" > '" + (dir_ / "args") + "'");
  auto opened = open("HTTPS://Example.com:443/device?code=AB-12");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(test_support::read_file(dir_ / "args"), "1|https://example.com/device?code=AB-12");
}

TEST_F(OpenBrowser, FailuresSayWhatWentWrong) {
  // A missing opener and one that exits with status 1 give the same error. A non-loopback http URL
  // is refused before any opener runs.
  EXPECT_EQ(open("https://example.com").error(), kNoBrowser);  // no opener on PATH
  opener("exit 1");
  EXPECT_EQ(open("https://example.com").error(), kNoBrowser);
  EXPECT_EQ(open("http://example.com").error(), "invalid URL: http is only allowed for loopback addresses; use https");
}

TEST_F(OpenBrowser, AnOpenerThatDoesNotExitInTimeIsLeftRunning) {
  // It records its pid so that the test can end it.
  opener("echo $$ > '" + (dir_ / "pid") + "'\nexec /bin/sleep 30");
  // The opener sleeps for 30 seconds, so open returns the timeout error without waiting for it to
  // finish.
  EXPECT_EQ(open("https://example.com").error(), kBrowserTimedOut);
  std::string pid = test_support::read_file(dir_ / "pid");
  ASSERT_FALSE(pid.empty());
  // kill succeeding shows the process outlived open's return.
  EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0);  // still running, in its own group
}

// --- the login client and the poll loop, against a scripted server ---------

std::expected<LoginAnswer, std::string> post_once(const std::string& url) {
  // Each call builds its own client and posts one fixed JSON body.
  auto client = LoginClient::build();
  EXPECT_TRUE(client);
  return test_support::run_async(client->post(url, {{"deviceCode", "d"}}));
}

TEST(LoginPost, JudgesTheAnswerBySizeAndForm) {
  struct Case {
    std::string name;
    test_support::Reply reply;
    std::string outcome;  // "status <n>" or the error
  };
  auto chunked = [](std::vector<std::string> chunks, bool cut = false) {
    test_support::Reply reply;
    reply.chunks = std::move(chunks);
    reply.cut = cut;
    return reply;
  };
  // The brackets plus 65534 spaces make exactly 65536 bytes, the largest body accepted. One extra
  // byte is refused whether announced up front or sent as a further chunk.
  const std::string full = "[" + std::string(65534, ' ') + "]";
  auto redirect = test_support::json_reply(302, "{}");
  redirect.headers.push_back({"Location", "https://elsewhere.example/"});
  // For error statuses the body is not judged, so a 100000-byte HTML page still yields its status.
  auto html_error = test_support::json_reply(502, "<html>" + std::string(100000, 'x') + "</html>");
  const std::vector<Case> cases{
      {"65536 bytes", test_support::json_reply(200, full), "status 200"},
      {"65537 bytes announced", test_support::json_reply(200, full + " "), kTooLarge},
      {"65537 bytes chunked", chunked({full, " "}), kTooLarge},
      {"a body that breaks off", chunked({"{\"status\":"}, true), kCouldNotRead},
      {"an empty 2xx body", test_support::json_reply(200, ""), kInvalidServerResponse},
      {"a 2xx body that is not JSON", test_support::json_reply(200, "<html>"), kInvalidServerResponse},
      {"an error page: only its status counts", html_error, "status 502"},
      {"a redirect is not followed", redirect, "status 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HttpTestServer server([&](const test_support::ServedRequest&) { return c.reply; });
    auto posted = post_once(server.url() + "/computer/login/poll");
    EXPECT_EQ(posted ? "status " + std::to_string(posted->status) : posted.error(), c.outcome);
    // Whatever the outcome, exactly one request with the JSON body and content type must have been
    // sent, so a redirect was not followed.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"deviceCode":"d"})");
    EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
  }
  // Nothing listens on port 1, so the connection fails and reports kCouldNotReach.
  EXPECT_EQ(post_once("http://127.0.0.1:1/computer/login/start").error(), kCouldNotReach);
}

Grant quick_grant() { return Grant{"device", "AB-12", "http://127.0.0.1/verify", 600, 1}; }

std::expected<Approval, std::string> poll_until(const std::string& url, std::chrono::seconds left,
                                                CancelFlag cancel) {
  auto client = LoginClient::build();
  EXPECT_TRUE(client);
  // The deadline is measured from now, and the cancel flag is passed through to poll.
  return test_support::run_async(
      poll(*client, url, quick_grant(), std::chrono::steady_clock::now() + left, std::move(cancel)));
}

TEST(LoginPoll, AsksAgainAfterPendingBusyAndBrokenAnswers) {
  const std::string approved =
      R"({"status":"approved","vornServerUrl":"http://127.0.0.1:9/","computerId":"id","credential":"c"})";
  // Pending, 429, 503 and a body cut short each lead to another request. Only the fifth reply,
  // approved, ends the loop.
  std::vector<test_support::Reply> replies{test_support::json_reply(200, R"({"status":"pending"})"),
                                           test_support::json_reply(429, "{}"),
                                           test_support::json_reply(503, "{}")};
  test_support::Reply broken;
  broken.chunks = std::vector<std::string>{"{\"sta"};
  broken.cut = true;
  replies.push_back(broken);
  replies.push_back(test_support::json_reply(200, approved));
  std::size_t next = 0;
  test_support::HttpTestServer server([&](const test_support::ServedRequest&) { return replies.at(next++); });

  computer::sync::Watch<bool> flag(false);
  auto polled = poll_until(server.url() + "/computer/login/poll", std::chrono::seconds(60), flag.subscribe());
  ASSERT_TRUE(polled) << polled.error();
  // The trailing slash of the returned server URL is dropped.
  EXPECT_EQ(polled->vorn_server_url, "http://127.0.0.1:9");
  // Five requests show each scripted reply was used exactly once. replies.at would throw if poll
  // asked a sixth time.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(LoginPoll, EndsAtTheDeadlineEvenInTheMiddleOfARequest) {
  test_support::Reply held = test_support::json_reply(200, R"({"status":"pending"})");
  // A held reply never completes, so only the two-second deadline can end the poll. It does so as
  // kLoginExpired, after a single request.
  held.hold = true;
  test_support::HttpTestServer server([&](const test_support::ServedRequest&) { return held; });
  computer::sync::Watch<bool> flag(false);
  auto polled = poll_until(server.url() + "/computer/login/poll", std::chrono::seconds(2), flag.subscribe());
  EXPECT_EQ(polled.error(), kLoginExpired);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LoginPoll, OtherAnswersEndIt) {
  // Denial, a non-string or missing status, a 404, a 410 and a non-JSON body each end polling with
  // their own error instead of retrying.
  const std::vector<std::pair<test_support::Reply, std::string>> cases{
      {test_support::json_reply(200, R"({"status":"denied"})"), kLoginDenied},
      {test_support::json_reply(200, R"({"status":7})"), kInvalidStatus},
      {test_support::json_reply(200, R"({})"), kInvalidStatus},
      {test_support::json_reply(404, "{}"), "login server rejected the request (HTTP 404 Not Found)"},
      {test_support::json_reply(410, "{}"), kLoginExpired},
      {test_support::json_reply(200, "not json"), kInvalidServerResponse},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
    test_support::HttpTestServer server([&](const test_support::ServedRequest&) { return reply; });
    computer::sync::Watch<bool> flag(false);
    EXPECT_EQ(poll_until(server.url() + "/p", std::chrono::seconds(60), flag.subscribe()).error(), message);
  }
  // A flag already raised ends it before any request.
  test_support::HttpTestServer server([&](const test_support::ServedRequest&) { return cases[0].first; });
  // The watch starts out true, so poll reports kLoginCancelled without contacting the server.
  computer::sync::Watch<bool> flag(true);
  EXPECT_EQ(poll_until(server.url() + "/p", std::chrono::seconds(60), flag.subscribe()).error(), kLoginCancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST(LoginQuoting, EscapesLikeAPathIsShown) {
  // The path is wrapped in double quotes, and an inner quote or backslash is escaped with a
  // backslash.
  EXPECT_EQ(tavik_link::login::quoted("/Users/a b/.tavik-link"), "\"/Users/a b/.tavik-link\"");
  EXPECT_EQ(tavik_link::login::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(tavik_link::login::quoted(std::string("n\nt\tr\rz") + '\0' + "e\x1b" + "\x7f"),
            "\"n\\nt\\tr\\rz\\0e\\u{1b}\\u{7f}\"");
  // Valid UTF-8 is kept as it is, while a byte that is not valid UTF-8 is shown as \x followed by
  // its hex value.
  EXPECT_EQ(tavik_link::login::quoted("caf\u00e9 \xff"), "\"caf\u00e9 \\xff\"");
}

}  // namespace
