/*
 * Reads the body of an HTTP answer from the connection a Response holds, either piece by piece or
 * whole under a byte limit, and gives the connection back to the idle pool once the body is
 * complete. read_chunk drives a buffer_body parser over the State's fixed scratch array, and uses
 * the reading flag to refuse any read that would follow an abandoned one. read_all joins pieces
 * from read_chunk and stops at the limit. State::finish decides whether the connection can be
 * pooled. The Response methods only forward to these helpers with their shared state.
 */
#include "http_client/response_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http_client/pool.h"

namespace computer::http_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using Parser = http::response_parser<http::buffer_body>;

// Beast's read needs the concrete stream type, so this picks the plain or TLS alternative of the
// variant. as_tuple returns errors as values instead of throwing them.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(Connection& connection,
                                                                              Parser& parser) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  if (auto* plain = std::get_if<Connection::Plain>(&connection.stream)) {
    return http::async_read_some(*plain, connection.buffer, parser, token);
  }
  return http::async_read_some(std::get<Connection::Tls>(connection.stream), connection.buffer, parser, token);
}

// The order of the checks matters. A leftover reading flag means an earlier call was cancelled
// mid-read, and that is reported even if the body has finished. A finished body yields nullopt. A
// dropped connection, after an error or a refused limit, is an error.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_chunk(
    std::shared_ptr<Response::State> state) {
  using Chunk = std::expected<std::optional<std::string>, std::string>;
  if (state->reading) co_return Chunk(std::unexpect, "response body read was interrupted");
  if (state->finished) co_return Chunk(std::nullopt);
  if (!state->connection) co_return Chunk(std::unexpect, "response body is no longer readable");
  state->reading = true;
  for (;;) {
    if (state->parser.is_done()) {
      state->reading = false;
      state->finish();
      co_return Chunk(std::nullopt);
    }
    // buffer_body writes into data and lowers size by each byte it stores, so body bytes are
    // counted from what is left of size.
    auto& body = state->parser.get().body();
    body.data = state->scratch.data();
    body.size = state->scratch.size();
    auto [ec, ignored] = co_await read_some(*state->connection, state->parser);
    // need_buffer only says the scratch space is full.
    if (ec == http::error::need_buffer) ec = {};
    // With the 16 KiB scratch space, if 1000 body bytes arrive then size drops to 15384, so
    // received = 16384 - 15384 = 1000.
    std::size_t received = state->scratch.size() - state->parser.get().body().size;
    // Detaches the parser from scratch between calls; the next call points it at scratch again
    // before reading.
    state->parser.get().body().data = nullptr;
    if (ec) {
      state->reading = false;
      // Drops the connection, so any later call reports the body as no longer readable instead of
      // reading from a broken stream.
      state->connection.reset();
      co_return Chunk(std::unexpect, "error reading response body: " + ec.message());
    }
    // Loops while still marked as reading, so a cancellation here also leaves the flag set.
    if (received == 0) continue;  // framing only (a chunk header, trailers)
    std::string chunk(state->scratch.data(), received);
    state->reading = false;
    // Finishing as soon as the last bytes arrive pools the connection even if the caller never
    // asks for the end marker; that later call then gets nullopt from the finished check.
    if (state->parser.is_done()) state->finish();
    co_return Chunk(std::move(chunk));
  }
}

std::string too_long(std::size_t limit) { return "response body exceeds " + std::to_string(limit) + " bytes"; }

asio::awaitable<std::expected<std::string, std::string>> read_all(std::shared_ptr<Response::State> state,
                                                                  std::size_t limit) {
  // A body announced too long is refused before any of it is read; the
  // connection, with the rest of it, cannot be reused.
  if (auto length = state->parser.content_length(); length && *length > limit && !state->finished) {
    state->connection.reset();
    co_return std::unexpected(too_long(limit));
  }
  std::string body;
  for (;;) {
    auto reading = read_chunk(state);
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return body;
    // Compares against limit - body.size() so the sum cannot overflow. body never exceeds limit,
    // so the subtraction cannot wrap: with limit 100, body 90 and a piece of 20, 20 > 10 fails.
    if ((*piece)->size() > limit - body.size()) {
      state->connection.reset();
      co_return std::unexpected(too_long(limit));
    }
    body += **piece;
  }
}

}  // namespace

Response::State::State(std::unique_ptr<Connection> connection) : connection(std::move(connection)) {
  // The event stream has no end; whole bodies are bounded by read_to_end's
  // limit instead (the parser's default cap is for servers).
  parser.body_limit(boost::none);
}

void Response::State::finish() {
  finished = true;
  if (!connection) return;
  std::unique_ptr<Connection> done = std::move(connection);
  // A connection that the answer closes (Connection: close, HTTP/1.0
  // without keep-alive, a body that ends with the connection), that holds
  // bytes past this answer, or that switched protocols cannot carry another
  // exchange.
  if (!parser.keep_alive() || done->buffer.size() != 0 || parser.get().result_int() < 200) return;
  // The pool is looked up per executor, so the connection returns to the pool of the io_context it
  // was made on.
  auto& idle = IdleConnections::of(done->lowest_layer().get_executor());
  idle.put(std::move(done));
}

Response::Response(std::shared_ptr<State> state) : state_(std::move(state)) {
  // A state whose connection was already pooled or closed, such as a head-only answer finished in
  // exchange, is not tracked.
  if (!state_->connection) return;
  IdleConnections::of(state_->connection->lowest_layer().get_executor()).track(state_);
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return static_cast<std::uint16_t>(state_->parser.get().result_int()); }

std::optional<std::string> Response::header(std::string_view name) const {
  const auto& fields = state_->parser.get().base();
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string(found->value());
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> Response::next_chunk() {
  return read_chunk(state_);
}

asio::awaitable<std::expected<std::string, std::string>> Response::read_to_end(std::size_t limit) {
  return read_all(state_, limit);
}

}  // namespace computer::http_client
