/*
 * Runs the test HTTP server as coroutines on one io_context that a background thread runs.
 * accept_loop numbers each accepted socket and spawns connection, which optionally completes a TLS
 * handshake and records the SNI name. serve then reads requests in a loop, records each one, asks
 * the handler for a Reply and lets answer write it. Every coroutine shares one State through a
 * shared_ptr: the request list and the counters are guarded by its mutex, and its condition
 * variable wakes waits on the test thread. released and gates are touched only on the server
 * thread, which is why release() posts its work there.
 */
#include "support/http_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each awaited operation hand back its error code in a tuple instead of throwing, so loops
// end on checks of ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Equality ignoring ASCII case, with lengths compared first so std::equal never reads past b; for
// example "Content-Type" matches "content-type". Each char is cast to unsigned char because
// tolower on a negative char is undefined.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Scans in received order, so with duplicate headers the first one wins; nullopt when none
// matches.
std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Held through shared_ptr by the server, the thread lambda and each coroutine, so it outlives
// coroutines still suspended; io, acceptor and tls are optional so the destructor can destroy them
// in a chosen order.
struct HttpTestServer::State {
  Handler handler;
  std::optional<asio::ssl::context> tls;
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ServedRequest> requests;  // GUARDED_BY(mutex)
  std::size_t accepted = 0;             // GUARDED_BY(mutex)
  std::size_t ended = 0;                // GUARDED_BY(mutex)

  // Server thread only.
  bool released = false;
  // Weak, so a gate whose coroutine is gone is not kept alive; release() cancels only the gates
  // still alive.
  std::vector<std::weak_ptr<asio::steady_timer>> gates;
};

namespace {

using State = HttpTestServer::State;

// Declared first in connection(), so it is destroyed last and counts the connection as ended on
// every exit: failed handshake, client close, server close or destruction of the suspended
// coroutine.
struct EndedGuard {
  std::shared_ptr<State> state;
  ~EndedGuard() {
    std::lock_guard lock(state->mutex);
    ++state->ended;
    state->changed.notify_all();
  }
};

// After release() it returns at once, so later answers are not held. Otherwise it waits on a timer
// set to time_point::max(), which ends only when release() cancels it; kTuple swallows the
// cancellation error.
asio::awaitable<void> wait_for_release(std::shared_ptr<State> state) {
  if (state->released) co_return;
  auto gate = std::make_shared<asio::steady_timer>(*state->io, asio::steady_timer::time_point::max());
  state->gates.push_back(gate);
  co_await gate->async_wait(kTuple);
}

// Completes when the client closes the connection (or sends anything).
template <typename Stream>
asio::awaitable<void> client_gone(Stream& stream) {
  // A one-byte read completes on end of file, on an error or on any data; the byte itself is
  // discarded.
  char byte = 0;
  co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
}

// True when released; false when the client went away first.
template <typename Stream>
asio::awaitable<bool> hold(std::shared_ptr<State> state, Stream& stream) {
  // The || of awaitable_operators cancels whichever side has not finished; index 0 is the release
  // side, so true means released.
  auto releasing = wait_for_release(state);
  auto leaving = client_gone(stream);
  auto race = std::move(releasing) || std::move(leaving);
  auto first = co_await std::move(race);
  co_return first.index() == 0;
}

template <typename Fields>
void add_headers(Fields& fields, const Reply& reply) {
  for (const auto& [name, value] : reply.headers) fields.insert(name, value);
}

// Answers one request; false when the connection is to end.
template <typename Stream>
asio::awaitable<bool> answer(std::shared_ptr<State> state, Stream& stream, Reply reply, bool keep_alive) {
  // A held reply writes nothing first; if the client leaves before release() the connection ends
  // with no answer.
  if (reply.hold) {
    auto holding = hold(state, stream);
    bool released = co_await std::move(holding);
    if (!released) co_return false;
  }
  // prepare_payload sets Content-Length from the body; version 11 means HTTP/1.1. drop_after ends
  // the connection like close, but without telling the client through keep_alive(false).
  if (!reply.chunks) {
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    add_headers(response, reply);
    response.body() = reply.body;
    response.prepare_payload();
    if (reply.close) response.keep_alive(false);
    auto [ec, n] = co_await http::async_write(stream, response, kTuple);
    co_return !ec && !reply.close && !reply.drop_after && keep_alive;
  }
  // The head goes out alone through a serializer with an empty body, then each entry of chunks is
  // written as one chunk.
  http::response<http::empty_body> response(static_cast<http::status>(reply.status), 11);
  add_headers(response, reply);
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer(response);
  auto [head_error, head] = co_await http::async_write_header(stream, serializer, kTuple);
  if (head_error) co_return false;
  for (const auto& chunk : *reply.chunks) {
    // Bound to a name: a class temporary inside a co_await expression is
    // miscompiled by g++ 12.
    auto piece = http::make_chunk(asio::buffer(chunk));
    auto [ec, n] = co_await asio::async_write(stream, piece, kTuple);
    if (ec) co_return false;
  }
  // Returning before the last chunk leaves the client with a body that never ends; connection()
  // then closes the socket.
  if (reply.cut) co_return false;
  if (!reply.end_body) {
    auto holding = hold(state, stream);
    bool released = co_await std::move(holding);
    if (!released) co_return false;
  }
  // The zero-length last chunk is what ends a chunked body for the client.
  auto last = http::make_chunk_last();
  auto [ec, n] = co_await asio::async_write(stream, last, kTuple);
  co_return !ec && !reply.close && keep_alive;
}

template <typename Stream>
asio::awaitable<void> serve(std::shared_ptr<State> state, Stream& stream, std::size_t connection,
                            std::string server_name) {
  // Kept across the loop, so bytes read past one request stay for the next pipelined one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    // Any read error, including the client's end of file, ends the connection quietly.
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (ec) co_return;
    ServedRequest served;
    served.method = std::string(request.method_string());
    served.target = std::string(request.target());
    for (const auto& field : request) {
      served.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    served.body = request.body();
    served.connection = connection;
    served.server_name = server_name;
    // The handler runs on the server thread before the request is recorded, so
    // wait_for_requests(n) returns only after the nth handler has returned.
    Reply reply = state->handler(served);
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(std::move(served));
      state->changed.notify_all();
    }
    auto answering = answer(state, stream, std::move(reply), request.keep_alive());
    bool go_on = co_await std::move(answering);
    if (!go_on) co_return;
  }
}

asio::awaitable<void> connection(std::shared_ptr<State> state, tcp::socket socket, std::size_t number) {
  EndedGuard ended{state};
  beast::tcp_stream plain(std::move(socket));
  if (!state->tls) {
    auto serving = serve(state, plain, number, "");
    co_await std::move(serving);
    plain.socket().close();
    co_return;
  }
  // A failed handshake ends the connection, which is still counted as ended but records no
  // request.
  beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *state->tls);
  auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  // Null when the client sent no SNI, recorded then as "".
  const char* name = SSL_get_servername(secure.native_handle(), TLSEXT_NAMETYPE_host_name);
  auto serving = serve(state, secure, number, name ? name : "");
  co_await std::move(serving);
  beast::get_lowest_layer(secure).socket().close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    // An accept error ends the loop, and no further connections are taken.
    auto [ec, socket] = co_await state->acceptor->async_accept(kTuple);
    if (ec) co_return;
    std::size_t number;
    {
      std::lock_guard lock(state->mutex);
      // Pre-increment under the mutex numbers connections from 1 and keeps the test thread's reads
      // consistent.
      number = ++state->accepted;
    }
    // Each connection runs interleaved on the same thread; an exception escaping it is dropped by
    // the empty completion handler.
    asio::co_spawn(*state->io, connection(state, std::move(socket), number), [](std::exception_ptr) {});
  }
}

// The predicate is checked under the lock after every notify, so spurious wakeups do no harm; the
// result is its last value, false when the guard ran out first.
template <typename Done>
bool wait(const State& state, std::chrono::seconds guard, Done done) {
  std::unique_lock lock(state.mutex);
  return state.changed.wait_for(lock, guard, done);
}

}  // namespace

// Port 0 lets the system pick a free port, read back before the thread starts. accept_loop is
// spawned before run() so the io_context has work and run() does not return at once.
HttpTestServer::HttpTestServer(Handler handler, std::optional<Tls> tls) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
    state_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  state_->io.emplace();
  state_->acceptor.emplace(*state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  state_->port = state_->acceptor->local_endpoint().port();
  asio::co_spawn(*state_->io, accept_loop(state_), [](std::exception_ptr) {});
  state_->thread = std::thread([state = state_] { state->io->run(); });
}

// stop and join come first, so no handler runs on the server thread while the members are torn
// down.
HttpTestServer::~HttpTestServer() {
  state_->io->stop();
  state_->thread.join();
  state_->acceptor.reset();
  // Destroys the suspended connections (closing their sockets) before the
  // TLS context they use.
  state_->io.reset();
  state_->tls.reset();
}

std::uint16_t HttpTestServer::port() const { return state_->port; }

std::string HttpTestServer::url(std::string_view host) const {
  return std::string(state_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

// Returns a copy taken under the lock, so the caller can read it while the server keeps recording.
std::vector<ServedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpTestServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t HttpTestServer::connections_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::seconds guard) const {
  return wait(*state_, guard, [&] { return state_->requests.size() >= count; });
}

bool HttpTestServer::wait_for_ended(std::size_t count, std::chrono::seconds guard) const {
  return wait(*state_, guard, [&] { return state_->ended >= count; });
}

// Posted, so released and gates change only on the server thread. released is set before the gates
// are cancelled, so any hold started afterwards returns at once.
void HttpTestServer::release() {
  asio::post(*state_->io, [state = state_] {
    state->released = true;
    for (auto& weak : state->gates) {
      if (auto gate = weak.lock()) gate->cancel();
    }
    state->gates.clear();
  });
}

}  // namespace test_support
