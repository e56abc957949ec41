// A small blocking HTTP/1.1 client for the operator command line and the
// tests: one request per connection, every step bounded by a time limit.
// HTTPS verifies the server against a given CA file (or the system's).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.h"

namespace devserver::blocking_http {

struct ServerAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_file;  // HTTPS: the CA to trust; empty: the system's
};

// "http://host:port" or "https://host:port" (a path is ignored).
std::expected<ServerAddress, std::string> parse_url(std::string_view url);

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

inline constexpr std::chrono::milliseconds kDefaultLimit{30000};

// Sends the request and reads the whole answer.
std::expected<Response, std::string> send(const ServerAddress& server, const Request& request,
                                          std::chrono::milliseconds limit = kDefaultLimit);

// An answer whose body is read piece by piece, such as an event stream.
class StreamingResponse {
 public:
  // Sends the request and reads the answer's head.
  static std::expected<StreamingResponse, std::string> open(const ServerAddress& server, const Request& request,
                                                            std::chrono::milliseconds limit = kDefaultLimit);
  StreamingResponse(StreamingResponse&&) noexcept;
  StreamingResponse& operator=(StreamingResponse&&) noexcept;
  ~StreamingResponse();

  unsigned status() const;
  const std::vector<Header>& headers() const;

  // The next piece of the body; nothing at its end; an error when the
  // connection breaks or the limit passes first.
  std::expected<std::optional<std::string>, std::string> next(std::chrono::milliseconds limit = kDefaultLimit);
  // Reads until the body received so far contains `marker` (the whole body
  // received so far is returned) or ends (the error says so).
  std::expected<std::string, std::string> read_until(std::string_view marker,
                                                     std::chrono::milliseconds limit = kDefaultLimit);
  // Closes the connection now.
  void close();

 private:
  struct Impl;
  explicit StreamingResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string received_;
};

}  // namespace devserver::blocking_http
