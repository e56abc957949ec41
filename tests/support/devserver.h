// The real tavik-devserver as a child process of a test: started on a free
// port, ended with the test (and by itself when the test process dies, as
// its standard input is a pipe from the test), with helpers for its
// operator API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking_http.h"
#include "identities.h"
#include "unique_fd.h"

namespace test_support {

struct DevServerOptions {
  std::vector<std::string> arguments;  // beyond --port 0, e.g. {"--keepalive-ms", "50"}
  std::string ca_file;                 // with --tls-cert: the CA that signed it
};

class DevServer {
 public:
  // Starts the server and waits for its "listening on" line; a server that
  // does not start fails the test (started() is then false).
  explicit DevServer(DevServerOptions options = {});
  // Asks the server to stop (SIGTERM) and reaps it; kills it if it lingers.
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>" (https with TLS)
  const devserver::blocking_http::ServerAddress& address() const { return address_; }

  // One request to the server, as the Computer or anyone else would send it.
  devserver::blocking_http::Response send(
      const devserver::blocking_http::Request& request,
      std::chrono::milliseconds limit = devserver::blocking_http::kDefaultLimit) const;

  // An operator call: its JSON answer. A failure or an answer outside 2xx
  // fails the test and gives null.
  nlohmann::json op(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                    std::chrono::milliseconds limit = devserver::blocking_http::kDefaultLimit) const;

  std::string issue_activation_code(const std::string& code = "", const std::string& computer_id = "") const;
  devserver::Identity add_computer(const std::string& computer_id = "", const std::string& credential = "") const;
  // Queues a JSON event for a computer; returns its event id.
  std::string enqueue_event(const std::string& computer_id, const nlohmann::json& data) const;
  std::uint64_t add_fault(const nlohmann::json& rule) const;
  void clear_faults() const;
  // Removes one rule; the others stay.
  void remove_fault(std::uint64_t id) const;
  void approve_login(const std::string& user_code) const;
  void deny_login(const std::string& user_code) const;

  // The recorded requests of an endpoint (all endpoints when empty).
  nlohmann::json requests(const std::string& endpoint = "") const;
  // Waits until at least `count` requests of the endpoint have arrived (the
  // guard only stops a hang) and returns the recorded requests.
  nlohmann::json wait_for_requests(const std::string& endpoint, std::size_t count,
                                   std::chrono::milliseconds guard = std::chrono::seconds(30)) const;
  nlohmann::json settlements() const { return op("GET", "/operator/settlements")["settlements"]; }
  nlohmann::json commands() const { return op("GET", "/operator/commands")["commands"]; }

 private:
  void stop();

  pid_t pid_ = -1;
  computer::UniqueFd stdin_;  // the write end of the server's standard input
  std::uint16_t port_ = 0;
  std::string url_;
  devserver::blocking_http::ServerAddress address_;
};

// The bytes of an HTTP request with a JSON body, for the helpers' callers.
devserver::blocking_http::Request json_request(std::string method, std::string target, const nlohmann::json& body,
                                               std::vector<devserver::Header> headers = {});
// The Authorization header of a credential.
devserver::Header computer_authorization(const std::string& credential);

}  // namespace test_support
