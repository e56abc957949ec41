// A scripted HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client: it
// records every request and answers with what the test's handler returns,
// including streamed (chunked) bodies, answers held back until released,
// and connections cut in the middle of an answer. It runs on a thread of its
// own and stops when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct ServedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // which connection it came on, from 1
  std::string server_name;     // the TLS SNI name, empty when none was sent

  // The first header named `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length, unless `chunks` is set
  // A chunked body: each entry goes out as one chunk.
  std::optional<std::vector<std::string>> chunks;
  // After the chunks: end the body (true) or keep it open until release()
  // or the server stops (false).
  bool end_body = true;
  // Answer only after release() (never, without it).
  bool hold = false;
  // After the answer (or, with `cut`, in its middle) close the connection.
  bool close = false;
  // Close the connection after the chunks without ending the body.
  bool cut = false;
  // Close the connection after the answer although the answer let the
  // client keep it (a server dropping an idle connection).
  bool drop_after = false;
};

inline Reply json_reply(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

class HttpTestServer {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;
  struct Tls {
    std::string certificate_pem;
    std::string key_pem;
  };

  explicit HttpTestServer(Handler handler, std::optional<Tls> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://host:port" or "https://host:port".
  std::string url(std::string_view host = "127.0.0.1") const;

  std::vector<ServedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Connections that ended (closed by the client or the server).
  std::size_t connections_ended() const;

  // Waits until `done` holds for the server's counters (requests seen,
  // connections ended); false when the guard passed first.
  bool wait_for_requests(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(30)) const;
  bool wait_for_ended(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(30)) const;

  // Lets held answers and open bodies go on; later ones are not held.
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test_support
