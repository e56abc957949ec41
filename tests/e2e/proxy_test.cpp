// The Computer behind a proxy: the real tavik-link reaches a real
// tavik-devserver (HTTP and HTTPS) through a real tinyproxy started on a free
// loopback port, by CONNECT tunnels, with and without proxy credentials, and
// goes around the proxy for the hosts NO_PROXY names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/serving.h"
#include "support/background_process.h"
#include "support/devserver.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "support/test_support.h"

namespace {

using test_support::DevServer;
using test_support::ProcessOutcome;
using test_support::TempDir;
using testing::HasSubstr;
using Strings = std::vector<std::string>;

// SetUp skips every BehindAProxy test when this binary is absent, so machines without tinyproxy
// still pass the suite.
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A loopback port nothing listens on right now.
std::uint16_t free_port() {
  // Binding to port zero lets the kernel pick an unused loopback port, and getsockname reads back
  // which one. The socket is closed before returning, so another process may take the port before
  // tinyproxy binds it; the Tinyproxy constructor therefore tries up to three ports.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the host-order number that goes into
  // the config and URLs.
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// tinyproxy in the foreground on a free loopback port, logging every CONNECT.
class Tinyproxy {
 public:
  // Each attempt picks a fresh port, writes a config and starts tinyproxy with -d (stay in the
  // foreground) and -c (this config). It then polls every 20 ms, for up to 20 s, until the port
  // accepts. process_ is set only on success, and the loop stops once it is set, so callers must
  // check started() before using the proxy.
  explicit Tinyproxy(const std::string& credentials = {}) {
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
      port_ = free_port();
      std::string config = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\n"
                           "LogFile \"" + log_file() + "\"\n";
      // Empty credentials leave the proxy open. "alice s3cret" becomes "BasicAuth alice s3cret",
      // tinyproxy's user and password pair.
      if (!credentials.empty()) config += "BasicAuth " + credentials + "\n";
      test_support::write_file(dir_ / "tinyproxy.conf", config);
      auto started = std::make_unique<test_support::BackgroundProcess>(
          test_support::ProcessRequest{kTinyproxy, {"-d", "-c", dir_ / "tinyproxy.conf"}, {}, {}}, dir_.path());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline && !accepts_connections(port_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The probe runs once more after the loop. If the deadline passed with nothing answering,
      // this attempt is dropped and the next one tries another port.
      if (accepts_connections(port_)) process_ = std::move(started);
    }
  }

  bool started() const { return process_ != nullptr; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns an empty string until tinyproxy has created its log. The log only grows, so a caller
  // can note size() first and read just the part added after it.
  std::string log() const {
    std::error_code ignored;
    return std::filesystem::exists(log_file(), ignored) ? test_support::read_file(log_file()) : std::string();
  }

 private:
  std::string log_file() const { return dir_ / "tinyproxy.log"; }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::BackgroundProcess> process_;
};

// Every case builds its own Machine, so each activation writes into a fresh Computer home (home)
// with its own HOME directory (user_home).
struct Machine {
  TempDir dir;
  std::string user_home = dir / "user";
  std::string home = dir / "computer";
  Machine() { std::filesystem::create_directories(user_home); }

  // environment is taken by value, so the caller's list is extended here with HOME and HOSTNAME.
  // Each call asks the server for a new activation code.
  ProcessOutcome activate(const DevServer& server, Strings environment) const {
    environment.push_back("HOME=" + user_home);
    environment.push_back("HOSTNAME=test-mac");
    return test_support::run_process(
        {TAVIK_LINK_BIN,
         {"activate", "--server", server.url(), "--code", server.issue_activation_code(), "--home", home},
         environment,
         {}});
  }
};

std::string tunnel_to(const DevServer& server) {
  return "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
}

class BehindAProxy : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTinyproxy)) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  }
};

TEST_F(BehindAProxy, PlainAndTlsServersAreReachedThroughTunnels) {
  TempDir certificates;
  test_support::TestCertificateAuthority authority;
  auto issued = authority.issue({"localhost"}, {"127.0.0.1"});
  test_support::write_file(certificates / "ca.pem", authority.certificate_pem());
  test_support::write_file(certificates / "cert.pem", issued.certificate_pem);
  test_support::write_file(certificates / "key.pem", issued.key_pem);
  DevServer plain;
  DevServer tls({.arguments = {"--tls-cert", certificates / "cert.pem", "--tls-key", certificates / "key.pem"},
                 .ca_file = certificates / "ca.pem"});
  ASSERT_TRUE(plain.started());
  ASSERT_TRUE(tls.started());
  ASSERT_THAT(tls.url(), testing::StartsWith("https://"));
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.started());
  // SSL_CERT_FILE points the link at the test CA, so it trusts the tls server's certificate.
  const std::string trust = "SSL_CERT_FILE=" + certificates / "ca.pem";

  struct Case {
    std::string name;
    const DevServer& server;
    Strings environment;
  };
  const std::vector<Case> cases{
      {"http_proxy", plain, {"http_proxy=" + proxy.address()}},
      {"HTTP_PROXY", plain, {"HTTP_PROXY=" + proxy.address()}},
      {"HTTPS_PROXY", tls, {trust, "HTTPS_PROXY=" + proxy.address()}},
      {"https_proxy without a scheme", tls, {trust, "https_proxy=" + proxy.address().substr(7)}},
      {"ALL_PROXY for https", tls, {trust, "ALL_PROXY=" + proxy.address()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    // Only the log lines written during this case are checked, so an earlier case's tunnel cannot
    // satisfy a later one.
    const std::size_t before = proxy.log().size();
    ProcessOutcome outcome = machine.activate(c.server, c.environment);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    const std::string seen = proxy.log().substr(before);
    EXPECT_THAT(seen, HasSubstr(tunnel_to(c.server)));
    // Only the tunnel's target reaches the proxy, never the request's path.
    EXPECT_THAT(seen, testing::Not(HasSubstr("/v1/")));
  }
  // The scheme's own variable wins over ALL_PROXY, which then goes unused.
  Machine machine;
  // ALL_PROXY names port 1, where nothing is expected to listen. Success therefore shows that the
  // request went through the HTTP_PROXY proxy.
  ProcessOutcome direct = machine.activate(plain, {"ALL_PROXY=http://127.0.0.1:1", "HTTP_PROXY=" + proxy.address()});
  EXPECT_EQ(direct.exit_status, 0) << direct.err;
}

TEST_F(BehindAProxy, ProxyCredentialsComeFromTheProxyAddress) {
  DevServer server;
  ASSERT_TRUE(server.started());
  // tinyproxy demands user alice with password s3cret, and the link takes them from the userinfo
  // part of the proxy URL.
  Tinyproxy proxy("alice s3cret");
  ASSERT_TRUE(proxy.started());
  const std::string with_credentials = "http://alice:s3cret@" + proxy.address().substr(7);

  Machine allowed;
  ProcessOutcome outcome = allowed.activate(server, {"HTTP_PROXY=" + with_credentials});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_THAT(proxy.log(), HasSubstr(tunnel_to(server)));

  struct Refusal {
    std::string address;
    std::string says;
  };
  // The error message names the proxy by host and port, with the scheme stripped.
  const std::string proxy_name = "proxy " + proxy.address().substr(7);
  // Two refusals are tested: no credentials at all, and the right user with the wrong password.
  // Each gets its own message.
  for (const Refusal& c : std::vector<Refusal>{
           {proxy.address(), proxy_name + " requires credentials: "},
           {"http://alice:wrong@" + proxy.address().substr(7), proxy_name + " refused its credentials: "}}) {
    Machine refused;
    ProcessOutcome failed = refused.activate(server, {"HTTP_PROXY=" + c.address});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_THAT(failed.err, HasSubstr(c.says));
    // Neither password may be echoed in the error output.
    EXPECT_THAT(failed.err, testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(failed.err, testing::Not(HasSubstr("wrong")));
    // A failed activation leaves no config.json behind.
    EXPECT_FALSE(std::filesystem::exists(refused.home + "/config.json"));
  }
}

TEST_F(BehindAProxy, ServingKeepsItsStreamAndSettlesThroughTheProxy) {
  DevServer server;
  ASSERT_TRUE(server.started());
  Tinyproxy proxy("alice s3cret");
  ASSERT_TRUE(proxy.started());
  test_support::EnrolledHome home(server);
  test_support::write_file(home.user_home + "/note.txt", "through the proxy\n");
  test_support::BackgroundProcess serving(
      {TAVIK_LINK_BIN,
       {"run", "--home", home.home},
       {"HOME=" + home.user_home, "HOSTNAME=test-mac", "TAVIK_COMPUTER_NO_TRAY=1",
        "HTTP_PROXY=http://alice:s3cret@" + proxy.address().substr(7)},
       {}},
      home.dir.path());
  // The announcement is printed once serving has begun, and the event is enqueued only after it.
  ASSERT_TRUE(serving.wait_for_err("computer " + home.computer_id + " is serving " + server.url() + "\n"))
      << serving.err();
  server.enqueue_event(home.computer_id, test_support::invocation(home, "proxied", "computer.Directory.read_file",
                                                                  home.user_home, {{"path", "note.txt"}}));
  auto settled = test_support::wait_for_settlements(server, {"proxied"});
  ASSERT_TRUE(settled.contains("proxied")) << serving.err();
  EXPECT_THAT(settled["proxied"].dump(), HasSubstr("through the proxy"));
  // Both the event stream and the settlement upload reached the server through an authenticated
  // tunnel.
  EXPECT_THAT(proxy.log(), HasSubstr(tunnel_to(server)));
  // The Computer's credential travels inside the tunnel only.
  EXPECT_THAT(proxy.log(), testing::Not(HasSubstr(home.credential)));
}

TEST_F(BehindAProxy, NoProxyGoesAroundIt) {
  DevServer server;
  ASSERT_TRUE(server.started());
  const std::string port = std::to_string(server.port());
  // Nothing listens at the proxy address: a request that used it would fail.
  const std::string dead = "HTTP_PROXY=http://127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::string no_proxy;
    bool bypassed;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", true},
      {"*", true},
      {"example.com, 127.0.0.1:" + port, true},
      {"127.0.0.1:1", false},
      {"example.com", false},
      {"27.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    Machine machine;
    ProcessOutcome outcome = machine.activate(server, {dead, "NO_PROXY=" + c.no_proxy});
    // A bypassed request reaches the server directly and exits 0. Any other request goes to the
    // dead proxy and exits 1.
    EXPECT_EQ(outcome.exit_status, c.bypassed ? 0 : 1) << outcome.err;
  }
  Machine unusable;
  // A socks5 scheme is rejected, with a message that names the variable.
  ProcessOutcome refused = unusable.activate(server, {"HTTP_PROXY=socks5://127.0.0.1:1080"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, HasSubstr("invalid proxy address in HTTP_PROXY: only http proxies are supported"));
}

}  // namespace
