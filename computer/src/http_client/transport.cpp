/*
 * Implements HttpClient. build prepares a peer-verifying TLS context of TLS 1.2 or later and a
 * distinct pool id. send runs exchange, which parses the URL, builds the message, opens any file
 * body once, then takes an idle connection or opens one, writes the request, reads the head and
 * skips interim answers. If a reused connection turns out to have been closed by the server before
 * answering, the request is sent once more on a new connection.
 */
#include "http_client/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>

#include <atomic>

#include "http_client/pool.h"
#include "http_client/request_writer.h"
#include "http_client/response_state.h"

namespace computer::http_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::response_parser<http::buffer_body>;

// Ids are drawn process-wide and are part of PoolKey, so two clients never take each other's idle
// connections.
std::atomic<std::uint64_t> next_pool_id{1};

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_head(Connection& connection,
                                                                              Parser& parser) {
  if (auto* plain = std::get_if<Connection::Plain>(&connection.stream)) {
    return http::async_read_header(*plain, connection.buffer, parser, kTuple);
  }
  return http::async_read_header(std::get<Connection::Tls>(connection.stream), connection.buffer, parser, kTuple);
}

// An idle connection that the server closed just as it was taken answers
// with the end of the stream before any byte; the request is then sent again
// on a new connection.
bool closed_before_answer(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// 101 Switching Protocols is excluded because it is the final answer on the connection, not a
// prelude to another head.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

std::string failure(const Target& target, const std::string& cause) {
  return "error sending request for url (" + target.display + "): " + cause;
}

asio::awaitable<std::expected<Response, std::string>> exchange(std::shared_ptr<HttpClient::State> client,
                                                               Request request) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected("error building request: " + target.error());
  auto outgoing = build_outgoing(request, *target);
  if (!outgoing) co_return std::unexpected("error building request for url (" + target->display + "): " +
                                           outgoing.error());
  if (request.file) {
    auto opening = open_body_file(std::move(*request.file));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(failure(*target, opened.error()));
    outgoing->file = std::move(*opened);
  }

  auto executor = co_await asio::this_coro::executor;
  auto& idle = IdleConnections::of(executor);
  const PoolKey key{client->id, target->tls, target->host, target->port};
  // The loop runs at most twice. The second pass sets fresh_only, which makes reused false, so
  // neither continue can fire again.
  for (bool fresh_only = false;; fresh_only = true) {
    // The file body was opened once before the loop, so a second attempt reads the same open file
    // again from its start.
    std::unique_ptr<Connection> connection = fresh_only ? nullptr : idle.take(key);
    const bool reused = connection != nullptr;
    if (!connection) {
      auto opening = open_connection(client, *target);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(failure(*target, opened.error()));
      connection = std::move(*opened);
    }
    auto writing = write_request(*connection, *outgoing);
    auto written = co_await std::move(writing);
    if (!written) {
      if (reused && closed_before_answer(written.error().network)) continue;
      co_return std::unexpected(failure(*target, written.error().text));
    }
    auto state = std::make_shared<Response::State>(std::move(connection));
    auto [read_error, read] = co_await read_head(*state->connection, state->parser);
    if (read_error) {
      // A retry happens only if no byte of the answer was parsed; once the server has started
      // answering, the request is not sent again.
      if (reused && !state->parser.got_some() && closed_before_answer(read_error)) continue;
      co_return std::unexpected(failure(*target, read_error.message()));
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    while (is_interim(state->parser.get().result_int())) {
      // A parser reads one message, so each interim head gets a new State with a fresh parser on
      // the same connection.
      state = std::make_shared<Response::State>(std::move(state->connection));
      auto [next_error, next] = co_await read_head(*state->connection, state->parser);
      if (next_error) co_return std::unexpected(failure(*target, next_error.message()));
    }
    // An answer whose body is already complete after the head, such as one with Content-Length 0,
    // releases its connection to the pool right away.
    if (state->parser.is_done()) state->finish();
    co_return Response(std::move(state));
  }
}

asio::awaitable<std::size_t> count_idle(std::shared_ptr<HttpClient::State> client) {
  auto executor = co_await asio::this_coro::executor;
  co_return IdleConnections::of(executor).idle_count(client->id);
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::build(ClientOptions options) {
  // The ssl::context calls report failures by throwing system_error, which is turned into the
  // error text here.
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    // fetch_add gives each built client its own id, even when clients are built from several
    // threads.
    auto state = std::make_shared<State>(next_pool_id.fetch_add(1), options, std::move(tls),
                                         proxy_settings_from_environment());
    return HttpClient(std::move(state));
  } catch (const boost::system::system_error& error) {
    return std::unexpected(error.code().message());
  }
}

asio::awaitable<std::expected<Response, std::string>> HttpClient::send(Request request) const {
  return exchange(state_, std::move(request));
}

// A relaxed load is enough because the value is a counter for tests and benchmarks and orders no
// other data.
std::uint64_t HttpClient::connections_opened() const { return state_->opened.load(std::memory_order_relaxed); }

asio::awaitable<std::size_t> HttpClient::idle_connections() const { return count_idle(state_); }

}  // namespace computer::http_client
