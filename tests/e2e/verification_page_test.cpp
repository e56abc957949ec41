// The dev server's verification page as a person uses it, in a real browser:
// headless Chromium opens the address a login start hands out, reads what the
// page shows and clicks its buttons; the Computer's side polls over HTTP, or
// is the real `tavik-link login`, whose browser opener hands the page over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/background_process.h"
#include "support/devserver.h"
#include "support/headless_browser.h"
#include "support/test_support.h"

namespace {

using devserver::blocking_http::Response;
using nlohmann::json;
using test_support::DevServer;
using test_support::HeadlessBrowser;
using test_support::json_request;

// Parses with exceptions turned off, so a body that is not JSON becomes a discarded value that
// fails the comparisons instead of throwing out of the test.
json body_of(const Response& response) { return json::parse(response.body, nullptr, false); }

// Posts the hostname and home directory the way a Computer starts a login. The grant it returns
// carries the deviceCode, userCode and verificationUri that the other helpers use. A status other
// than 200 is only a non-fatal failure, and the body is still parsed so later steps can show what
// the server said.
json start_login(const DevServer& server, const std::string& hostname, const std::string& home) {
  Response started = server.send(json_request("POST", "/computer/login/start",
                                              {{"homeDirectory", home}, {"hostname", hostname}}));
  EXPECT_EQ(started.status, 200u) << started.body;
  return body_of(started);
}

// Polls the grant's state by its deviceCode, as the Computer side would. The tests read "pending",
// "approved" or "denied" from the body, or a 410 status once the grant has expired.
Response poll(const DevServer& server, const json& grant) {
  return server.send(json_request("POST", "/computer/login/poll", {{"deviceCode", grant["deviceCode"]}}));
}

// Checks the file starts with the eight-byte PNG signature, so an empty file or a file that is not
// an image fails.
bool is_png(const std::string& path) {
  return test_support::read_file(path).starts_with("\x89PNG\r\n\x1a\n");
}

// One browser serves every test of the file: starting Chromium is the slow part.
class VerificationPage : public ::testing::Test {
 protected:
  // Runs once before the first test. If no Chromium executable is found, browser_ stays null and
  // every test skips in SetUp instead of failing.
  static void SetUpTestSuite() {
    if (auto program = HeadlessBrowser::executable()) browser_ = std::make_unique<HeadlessBrowser>(*program);
  }
  // Releases the shared browser after the last test, so Chromium does not outlive the suite.
  static void TearDownTestSuite() { browser_.reset(); }

  // A missing browser skips the test. A browser that started but is not ready fails it.
  void SetUp() override {
    if (browser_ == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(browser_->ready());
  }

  // Opens the grant's verification address and checks the page shows what the
  // Computer sent.
  void open_pending_page(const json& grant, const std::string& hostname, const std::string& home) {
    // The ASSERTs here only return from this void helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a failure here also stops the test.
    ASSERT_TRUE(browser_->navigate(grant["verificationUri"].get<std::string>()));
    EXPECT_EQ(browser_->text("#user-code"), grant["userCode"].get<std::string>());
    EXPECT_EQ(browser_->text("#hostname"), hostname);
    EXPECT_EQ(browser_->text("#home-directory"), home);
    // Exactly two elements match the approve and deny selectors, so a pending grant offers both
    // buttons.
    EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#approve, #deny').length"), 2);
  }

  // Shared by all tests, so the page one test left open is still loaded when the next test starts.
  // Each test navigates before it reads anything.
  static std::unique_ptr<HeadlessBrowser> browser_;
};

// Out-of-class definition of the static member, which starts out null.
std::unique_ptr<HeadlessBrowser> VerificationPage::browser_;

TEST_F(VerificationPage, ApproveInTheBrowserHandsTheComputerAWorkingCredential) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // Markup in what the Computer sent is shown as text, never run or rendered.
  const std::string hostname = "ada-laptop<b id=\"injected\">!</b>";
  const std::string home = "/home/ada/<img src=x onerror=\"document.title='owned'\">";
  json grant = start_login(server, hostname, home);
  ASSERT_NO_FATAL_FAILURE(open_pending_page(grant, hostname, home));
  // True only if neither the injected b element nor any img exists in the DOM, so both strings
  // were inserted as text.
  EXPECT_EQ(browser_->evaluate("document.querySelector('#injected, img') === null"), true);
  EXPECT_EQ(browser_->evaluate("document.title"), "Confirm Computer sign-in");
  const std::string shot = HeadlessBrowser::artifact_directory() + "/verification-page.png";
  ASSERT_TRUE(browser_->screenshot(shot));
  EXPECT_TRUE(is_png(shot));
  // Before any decision, the poll body holds the pending status and nothing else.
  EXPECT_EQ(body_of(poll(server, grant)), json({{"status", "pending"}}));

  ASSERT_TRUE(browser_->click("#approve"));
  ASSERT_TRUE(browser_->wait_until("document.querySelector('#result')"));
  EXPECT_EQ(browser_->evaluate("document.querySelector('#result').dataset.state"), "approved");
  EXPECT_NE(browser_->text("#result").find("is now linked"), std::string::npos);
  ASSERT_TRUE(browser_->screenshot(HeadlessBrowser::artifact_directory() + "/verification-approved.png"));

  // After approval, the poll hands over the credential, the computerId and the server URL the
  // Computer should use.
  json approved = body_of(poll(server, grant));
  ASSERT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["vornServerUrl"], server.url());
  const std::string credential = approved["credential"];
  // Uses the new credential as Computer authorization on an environment report. A 200 shows the
  // server accepts it.
  Response environment = server.send(json_request(
      "POST", "/v1/computer/environment",
      {{"revision", 1}, {"os", "linux"}, {"execution_kind", nullptr}, {"shell", "/bin/sh"}, {"path_style", "posix"},
       {"home_directory", "/home/ada"}},
      {test_support::computer_authorization(credential)}));
  EXPECT_EQ(environment.status, 200u) << environment.body;
  // The operator view lists exactly one Computer. Its id matches the poll, and its hostname is the
  // raw string with markup, stored as sent.
  json computers = server.op("GET", "/operator/computers")["computers"];
  ASSERT_EQ(computers.size(), 1u);
  EXPECT_EQ(computers[0]["computer_id"], approved["computerId"]);
  EXPECT_EQ(computers[0]["hostname"], hostname);

  // Opened again, the page says the sign-in is decided and offers no buttons.
  ASSERT_TRUE(browser_->navigate(grant["verificationUri"].get<std::string>()));
  EXPECT_NE(browser_->text("#state").find("already approved"), std::string::npos);
  EXPECT_EQ(browser_->evaluate("document.querySelectorAll('button').length"), 0);
}

// Denying records no Computer, and the poll reports "denied" instead of a credential.
TEST_F(VerificationPage, DenyInTheBrowserEndsTheLoginWithoutAComputer) {
  DevServer server;
  ASSERT_TRUE(server.started());
  json grant = start_login(server, "build-box", "/srv/build home");
  ASSERT_NO_FATAL_FAILURE(open_pending_page(grant, "build-box", "/srv/build home"));

  ASSERT_TRUE(browser_->click("#deny"));
  ASSERT_TRUE(browser_->wait_until("document.querySelector('#result')"));
  EXPECT_EQ(browser_->evaluate("document.querySelector('#result').dataset.state"), "denied");
  EXPECT_EQ(body_of(poll(server, grant)), json({{"status", "denied"}}));
  EXPECT_EQ(server.op("GET", "/operator/computers")["computers"].size(), 0u);
}

// The page is loaded while the grant is still valid, and the grant is then expired through the
// operator endpoint. This shows that a page already open cannot approve a grant that has run out.
TEST_F(VerificationPage, ExpiredGrantSaysSoAndItsOpenPageCannotApprove) {
  DevServer server;
  ASSERT_TRUE(server.started());
  json grant = start_login(server, "slow-box", "/home/slow");
  ASSERT_NO_FATAL_FAILURE(open_pending_page(grant, "slow-box", "/home/slow"));
  EXPECT_EQ(browser_->text("#expires"), "This code expires in about 10 minutes.");
  // The grant runs out while the page stays open.
  server.op("POST", "/operator/logins/expire", {{"user_code", grant["userCode"]}});

  // The click goes out from the stale page. The server answers with a #state element marked
  // expired, not a #result.
  ASSERT_TRUE(browser_->click("#approve"));
  ASSERT_TRUE(browser_->wait_until("document.querySelector('#state')"));
  EXPECT_EQ(browser_->evaluate("document.querySelector('#state').dataset.state"), "expired");
  EXPECT_NE(browser_->text("#state").find("has expired"), std::string::npos);
  // Once expired, the poll answers with HTTP 410 instead of a JSON status.
  EXPECT_EQ(poll(server, grant).status, 410u);
  EXPECT_EQ(server.op("GET", "/operator/computers")["computers"].size(), 0u);

  ASSERT_TRUE(browser_->navigate(grant["verificationUri"].get<std::string>()));
  EXPECT_EQ(browser_->evaluate("document.querySelector('#state').dataset.state"), "expired");
  EXPECT_EQ(browser_->evaluate("document.querySelectorAll('button').length"), 0);
}

TEST_F(VerificationPage, AnotherSitesFormCannotApprove) {
  DevServer server;
  ASSERT_TRUE(server.started());
  json grant = start_login(server, "victim", "/home/victim");
  // A page from elsewhere that posts the approve form it can guess: everything but the token.
  const std::string attack =
      "<form id=f method=post action='" + server.url() + "/computer/login/verify'>"
      "<input name=user_code value='" + grant["userCode"].get<std::string>() + "'>"
      "<input name=decision value=approve></form>";
  // A data: URL gives the form an origin different from the server's. The submission then carries
  // the guessed fields but not what the real page adds.
  ASSERT_TRUE(browser_->navigate("data:text/html," + attack));
  // The comma expression submits the form and then returns true, so evaluate has a value to
  // compare.
  ASSERT_TRUE(browser_->evaluate("(document.getElementById('f').submit(), true)") == true);
  ASSERT_TRUE(browser_->wait_until("document.querySelector('#refusal')"));
  EXPECT_EQ(browser_->evaluate("document.title"), "Request refused");
  // The refused post left the grant undecided.
  EXPECT_EQ(body_of(poll(server, grant)), json({{"status", "pending"}}));

  // The real page for the same grant still shows it pending with both buttons.
  ASSERT_NO_FATAL_FAILURE(open_pending_page(grant, "victim", "/home/victim"));
}

TEST_F(VerificationPage, LoginCommandEndsWithTheComputerIdOnceTheBrowserApproves) {
  DevServer server;
  ASSERT_TRUE(server.started());
  test_support::TempDir dir;
  // user_home becomes HOME and is what the page must show as the home directory. The computer
  // directory passed with --home is where config.json is written.
  const std::string user_home = dir / "user";
  const std::string home = dir / "computer";
  const std::string bin = dir / "bin";
  const std::string opened = dir / "opened-url";
  std::filesystem::create_directories(user_home);
  std::filesystem::create_directories(bin);
  // The browser opener on PATH: hands the address to the test (written whole,
  // then renamed, so it is never read half written) and reports success.
  test_support::write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + opened + ".part' && mv '" +
                                                  opened + ".part' '" + opened + "'\n");
  // The script must be executable to be found through PATH, which lists bin first.
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);

  // With bin first on PATH, the login's browser opener runs the script above. HOSTNAME gives the
  // hostname the page is expected to show.
  test_support::BackgroundProcess login(
      {TAVIK_LINK_BIN,
       {"login", "--server", server.url(), "--home", home},
       {"HOME=" + user_home, "HOSTNAME=ada-desktop", "PATH=" + bin + ":/usr/bin:/bin"},
       {}},
      dir.path());
  ASSERT_TRUE(login.running());
  // Waits up to 30 seconds for the script to rename its output into place.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a polling pace, not a condition
  }
  ASSERT_TRUE(std::filesystem::exists(opened)) << login.err();
  std::string url = test_support::read_file(opened);
  // printf ends the address with a newline, which is removed before the address is compared.
  ASSERT_TRUE(url.ends_with("\n"));
  url.pop_back();
  ASSERT_TRUE(url.starts_with(server.url() + "/computer/login/verify?user_code=")) << url;

  // The code the terminal shows is the one the page shows.
  ASSERT_TRUE(login.wait_for_err("Sign in to Tavik and confirm this code: "));
  ASSERT_TRUE(browser_->navigate(url));
  const std::string user_code = browser_->text("#user-code");
  EXPECT_NE(login.err().find("confirm this code: " + user_code + "\n"), std::string::npos) << login.err();
  EXPECT_EQ(browser_->text("#hostname"), "ada-desktop");
  // The page shows the user's HOME, not the computer directory given with --home.
  EXPECT_EQ(browser_->text("#home-directory"), user_home);
  ASSERT_TRUE(browser_->screenshot(HeadlessBrowser::artifact_directory() + "/login-verification-page.png"));
  ASSERT_TRUE(browser_->click("#approve"));
  ASSERT_TRUE(browser_->wait_until("document.querySelector('#result')"));

  // Once the browser has approved, the login process is expected to exit within 60 seconds.
  test_support::ProcessOutcome outcome = login.wait(std::chrono::seconds(60));
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  // The single approved login in the operator view supplies the id that stdout and config.json
  // must both carry.
  json logins = server.op("GET", "/operator/logins")["logins"];
  ASSERT_EQ(logins.size(), 1u);
  ASSERT_EQ(logins[0]["state"], "approved");
  const std::string computer_id = logins[0]["computer_id"];
  // stdout carries only the Computer id and a newline.
  EXPECT_EQ(outcome.out, computer_id + "\n");
  json config = json::parse(test_support::read_file(home + "/config.json"));
  EXPECT_EQ(config["computerId"], computer_id);
  EXPECT_EQ(config["vornServerUrl"], server.url());
}

}  // namespace
