// The HTTP layer under the server client: one connection pool, requests with
// a whole body in memory or a file body streamed from disk, answers whose body
// is read as it arrives.
//
// HTTP/1.1 over TCP or TLS (OpenSSL, the system trust store through the
// default verify paths, so SSL_CERT_FILE applies; SNI and host name checks).
// Connection set-up (name lookup, connect and TLS handshake) is bounded by the
// client's connect limit; nothing else is: callers race their own limits.
// Redirects are not followed and no header is added beyond Host and
// Content-Length.
//
// Cancellation: every operation may be cancelled between or during its
// steps. A connection goes back to the pool only after a complete answer was
// read from it, so a cancelled request never leaves a half-used connection
// behind. Idle connections belong to the io_context they were made on and are
// closed with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace computer::http_client {

struct Header {
  std::string name;
  std::string value;
};

// A request body read from a file while it is sent, in chunks of
// kFileBodyChunk bytes, each read on the blocking pool as a file job.
// The file must be a regular file of exactly `size` bytes, the body's
// Content-Length; one that is not, or that ends early, fails the request.
struct FileBody {
  std::string path;
  std::uint64_t size = 0;
};

inline constexpr std::size_t kFileBodyChunk = 64 * 1024;

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;     // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with its Content-Length
  std::optional<FileBody> file;     // instead of `body`
};

// One answer. It owns its connection until the body has been read to its end
// (the connection then returns to the pool when the answer lets it) or the
// answer is dropped (the connection is then closed). An answer kept past its
// io_context loses its connection when the io_context is destroyed; its body
// can then no longer be read.
class Response {
 public:
  struct State;
  explicit Response(std::shared_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // The first header named `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrives: some bytes, nothing at the
  // end of the body, or the error text of a broken body. Trailers are skipped.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk();
  // The rest of the body, at most `limit` bytes. A longer body fails with
  // "response body exceeds <limit> bytes" as soon as its Content-Length or
  // the bytes received show it, holding no more than `limit` and one piece;
  // the connection is then closed.
  boost::asio::awaitable<std::expected<std::string, std::string>> read_to_end(std::size_t limit);

 private:
  std::shared_ptr<State> state_;
};

struct ClientOptions {
  // Bounds name lookup, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// A handle on one connection pool; copies share it. Safe to use from several
// tasks at once.
class HttpClient {
 public:
  // The error is the TLS library's text when the TLS settings cannot be built.
  static std::expected<HttpClient, std::string> build(ClientOptions options = {});

  // Sends `request` and reads the head of its answer. The error is a text
  // naming the URL and the cause.
  boost::asio::awaitable<std::expected<Response, std::string>> send(Request request) const;

  // Connections of this pool made so far, and those now idle in the pool of
  // the calling io_context (for tests and benchmarks).
  std::uint64_t connections_opened() const;
  boost::asio::awaitable<std::size_t> idle_connections() const;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace computer::http_client
