/*
 * Runs the server binary as a child with --port 0, reads its address from the first line of its
 * standard output, and sends it HTTP requests through blocking_http. The child's standard input is
 * a pipe whose write end stdin_ keeps open, and --stop-on-stdin-eof is passed so the server ends
 * when that end closes. The operator helpers all go through op(), which turns a failed call or an
 * answer outside 2xx into a test failure and a null result. stop() ends the server with SIGTERM,
 * then with SIGKILL after ten seconds.
 */
#include "support/devserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform.h"

// The child inherits the test's whole environment through this.
extern char** environ;

namespace test_support {

namespace {

using computer::UniqueFd;
using nlohmann::json;
namespace blocking_http = devserver::blocking_http;

// Time allowed for the first line; first_line() gives up after it.
constexpr auto kStartGuard = std::chrono::seconds(30);
// Time the server has to end after SIGTERM before stop() kills it.
constexpr auto kStopGuard = std::chrono::seconds(10);
// The first line must start with this; the rest of the line is the URL.
constexpr std::string_view kListening = "tavik-devserver listening on ";

// Reads the child's standard output until its first line; empty when the
// child ends or the guard passes first.
std::string first_line(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (text.find('\n') == std::string::npos) {
    // The poll timeout is the time left, so kStartGuard bounds the whole read, not each poll; e.g.
    // with 1200 ms left, poll waits at most 1200 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out; a negative value other than EINTR is a poll error.
    if (ready <= 0) return {};
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the child ended or closed its output without a full line.
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything after the first newline is dropped; only the line is needed.
  return text.substr(0, text.find('\n'));
}

}  // namespace

blocking_http::Request json_request(std::string method, std::string target, const json& body,
                                    std::vector<devserver::Header> headers) {
  blocking_http::Request request{std::move(method), std::move(target), std::move(headers), {}};
  // A null body sends no body and no Content-Type; op() passes null for its GET and DELETE calls.
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  return request;
}

devserver::Header computer_authorization(const std::string& credential) {
  // E.g. credential "abc" gives the header Authorization: Computer abc.
  return {"Authorization", "Computer " + credential};
}

DevServer::DevServer(DevServerOptions options) {
  int in_fds[2];
  int out_fds[2];
  // Close-on-exec keeps the pipe ends out of the child, except where the dup2 actions place them
  // on its standard input and output.
  if (computer::platform::pipe_cloexec(in_fds) != 0 || computer::platform::pipe_cloexec(out_fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  UniqueFd in_read(in_fds[0]);
  // stdin_ holds the write end for the server's whole life; closing it gives the server end of
  // file on its standard input.
  stdin_.reset(in_fds[1]);
  UniqueFd out_read(out_fds[0]);
  UniqueFd out_write(out_fds[1]);

  // The port actually used is learned from the first line, not from these arguments.
  std::vector<std::string> argv_strings{TAVIK_DEVSERVER_BIN, "--port", "0", "--stop-on-stdin-eof"};
  argv_strings.insert(argv_strings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  // posix_spawn does not search PATH, so TAVIK_DEVSERVER_BIN must name the file itself.
  int spawned = ::posix_spawn(&pid_, TAVIK_DEVSERVER_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << TAVIK_DEVSERVER_BIN << ": " << std::strerror(spawned);
    return;
  }
  // Closes the parent's copies. If out_write stayed open, read() in first_line() would not see end
  // of file when the server dies and would wait out the whole guard.
  in_read.reset();
  out_write.reset();

  std::string line = first_line(out_read.get());
  // From here on, a failure leaves pid_ set, so the destructor still stops the server; port_ stays
  // 0, so started() is false.
  if (!line.starts_with(kListening)) {
    ADD_FAILURE() << "tavik-devserver did not start; its first line: \"" << line << "\"";
    return;
  }
  url_ = line.substr(kListening.size());
  auto address = blocking_http::parse_url(url_);
  if (!address) {
    ADD_FAILURE() << address.error();
    return;
  }
  address_ = *address;
  // ca_file is not part of the URL, so it is copied from the options after parsing.
  address_.ca_file = options.ca_file;
  port_ = address_.port;
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  // pid_ is -1 after a failed start or after a first stop(), so the stopping below runs at most
  // once per server.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGuard;
  int status = 0;
  for (;;) {
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    // Stops when the child is reaped; an error other than EINTR also ends the wait.
    if (reaped == pid_ || (reaped < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "tavik-devserver did not stop on SIGTERM";
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

blocking_http::Response DevServer::send(const blocking_http::Request& request,
                                        std::chrono::milliseconds limit) const {
  auto response = blocking_http::send(address_, request, limit);
  if (!response) {
    ADD_FAILURE() << request.method << " " << request.target << ": " << response.error();
    // A failed send fails the test and gives a default-constructed Response.
    return {};
  }
  return *response;
}

json DevServer::op(const std::string& method, const std::string& target, const json& body,
                   std::chrono::milliseconds limit) const {
  auto response = send(json_request(method, target, body), limit);
  // Only 200 to 299 count as success; the body goes into the failure message to show what the
  // server answered.
  if (response.status < 200 || response.status > 299) {
    ADD_FAILURE() << method << " " << target << " answered " << response.status << ": " << response.body;
    return nullptr;
  }
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
  json answer = json::parse(response.body, nullptr, false);
  if (answer.is_discarded()) {
    ADD_FAILURE() << method << " " << target << " answered with no JSON: " << response.body;
    return nullptr;
  }
  return answer;
}

std::string DevServer::issue_activation_code(const std::string& code, const std::string& computer_id) const {
  json body = json::object();
  // Empty arguments leave their field out of the body.
  if (!code.empty()) body["code"] = code;
  if (!computer_id.empty()) body["computer_id"] = computer_id;
  return op("POST", "/operator/activation-codes", body).value("code", "");
}

devserver::Identity DevServer::add_computer(const std::string& computer_id, const std::string& credential) const {
  json body = json::object();
  if (!computer_id.empty()) body["computer_id"] = computer_id;
  if (!credential.empty()) body["credential"] = credential;
  json answer = op("POST", "/operator/computers", body);
  return {answer.value("computer_id", ""), answer.value("credential", "")};
}

std::string DevServer::enqueue_event(const std::string& computer_id, const json& data) const {
  // The body is {"computer_id": ..., "data": ...}; a missing "id" in the answer gives an empty
  // string.
  return op("POST", "/operator/events", {{"computer_id", computer_id}, {"data", data}}).value("id", "");
}

std::uint64_t DevServer::add_fault(const json& rule) const {
  // An answer without "id" gives 0.
  return op("POST", "/operator/faults", rule).value("id", std::uint64_t{0});
}

void DevServer::clear_faults() const { op("DELETE", "/operator/faults"); }

void DevServer::remove_fault(std::uint64_t id) const { op("DELETE", "/operator/faults/" + std::to_string(id)); }

void DevServer::approve_login(const std::string& user_code) const {
  op("POST", "/operator/logins/approve", {{"user_code", user_code}});
}

void DevServer::deny_login(const std::string& user_code) const {
  op("POST", "/operator/logins/deny", {{"user_code", user_code}});
}

json DevServer::requests(const std::string& endpoint) const {
  // An empty endpoint leaves the query off; e.g. "x" gives /operator/requests?endpoint=x.
  return op("GET", "/operator/requests" + (endpoint.empty() ? "" : "?endpoint=" + endpoint))["requests"];
}

json DevServer::wait_for_requests(const std::string& endpoint, std::size_t count,
                                  std::chrono::milliseconds guard) const {
  // E.g. count 2 with a 30000 ms guard gives /operator/requests?min_count=2&wait_ms=30000.
  std::string target = "/operator/requests?min_count=" + std::to_string(count) +
                       "&wait_ms=" + std::to_string(guard.count());
  if (!endpoint.empty()) target += "&endpoint=" + endpoint;
  // The server answers at the latest when the guard passes; the connection
  // may take a little longer than that.
  json found = op("GET", target, nullptr, guard + std::chrono::seconds(10))["requests"];
  // Too few requests is a non-fatal failure; the requests found are returned anyway.
  EXPECT_GE(found.size(), count) << "requests of " << endpoint << " did not arrive";
  return found;
}

}  // namespace test_support
