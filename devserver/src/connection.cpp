#include "connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <exception>
#include <iostream>

#include "dispatcher.h"
#include "event_stream.h"

namespace devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using net::as_tuple;
using net::use_awaitable;

// How long an idle keep-alive connection, a slow request or a TLS handshake may take.
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

IncomingRequest incoming(http::request<http::string_body>& message) {
  IncomingRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  request.body = std::move(message.body());
  return request;
}

http::response<http::string_body> outgoing(const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(reply.status), version};
  message.set(http::field::server, "tavik-devserver");
  message.set(http::field::content_type, reply.content_type);
  for (const auto& header : reply.headers) message.insert(header.name, header.value);
  message.keep_alive(keep_alive);
  message.body() = reply.body;
  message.prepare_payload();
  return message;
}

// The plan for a request, with a handler that throws answered as a 500
// rather than ending the server.
Plan plan_for(ServerContext& ctx, const IncomingRequest& request) {
  try {
    return dispatch(ctx, request);
  } catch (const std::exception& error) {
    std::cerr << "tavik-devserver: " << request.method << " " << request.target << " failed: " << error.what() << "\n";
    return Plan{{}, error_reply(500, "internal_error", error.what(), true)};
  }
}

// Arguments of class type are passed as references to named locals of the
// caller, which awaits at once: g++ 12 copies a class temporary built inside
// a co_await expression bitwise and frees it twice.
template <typename Stream>
net::awaitable<bool> write_reply(Stream& stream, const Reply& reply, unsigned version, bool keep_alive) {
  beast::get_lowest_layer(stream).expires_after(kIdleLimit);
  auto message = outgoing(reply, version, keep_alive);
  auto [ec, n] = co_await http::async_write(stream, message, as_tuple(use_awaitable));
  co_return !ec;
}

net::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  net::steady_timer timer(co_await net::this_coro::executor, delay);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

// Waits, answering after each change of the server's state whether the
// condition holds, and at the deadline in any case.
net::awaitable<Reply> wait_for(ServerContext& ctx, const WaitPlan& plan) {
  for (;;) {
    if (auto reply = plan.poll(false)) co_return std::move(*reply);
    if (std::chrono::steady_clock::now() >= plan.deadline) co_return *plan.poll(true);
    co_await ctx.changes.wait_until(plan.deadline);
  }
}

void close_quietly(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

net::awaitable<void> close_quietly(beast::ssl_stream<beast::tcp_stream>& stream) {
  beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
  auto [ec] = co_await stream.async_shutdown(as_tuple(use_awaitable));
  (void)ec;  // a peer that closed first ends the TLS session just as well
  beast::get_lowest_layer(stream).close();
}

template <typename Stream>
net::awaitable<void> close_connection(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    close_quietly(stream);
  } else {
    co_await close_quietly(stream);
  }
}

template <typename Stream>
net::awaitable<void> run_session(Stream& stream, ServerContext& ctx) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    http::request_parser<http::string_body> parser;
    // The limit depends on the target, so it is checked once the head is
    // read; the parser's own default would refuse every Content-Length
    // above 1 MiB while it reads the head.
    parser.body_limit(boost::none);
    auto [head_error, head_size] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (head_error) break;  // closed by the client, idle too long, or not HTTP

    const auto& head = parser.get();
    const unsigned version = head.version();
    const std::size_t limit = body_limit_for(head.method_string(), head.target());
    parser.body_limit(limit);  // chunked bodies are counted as they arrive
    if (auto length = parser.content_length(); length && *length > limit) {
      const Reply too_large = error_reply(413, "too_large", "request body is too large");
      co_await write_reply(stream, too_large, version, false);
      break;
    }
    if (iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      auto [continue_error, continue_size] = co_await http::async_write(stream, go_on, as_tuple(use_awaitable));
      if (continue_error) break;
    }
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (body_error == http::error::body_limit) {
      const Reply too_large = error_reply(413, "too_large", "request body is too large");
      co_await write_reply(stream, too_large, version, false);
      break;
    }
    if (body_error) break;

    auto message = parser.release();
    const bool keep_alive = message.keep_alive();
    IncomingRequest request = incoming(message);
    if (!parse_target(request.target, request.path, request.query)) {
      const Reply not_a_path = error_reply(400, "invalid_target", "request target is not a path");
      co_await write_reply(stream, not_a_path, version, false);
      break;
    }

    Plan plan = plan_for(ctx, request);
    if (plan.delay.count() > 0) co_await sleep_for(plan.delay);
    if (auto* stream_plan = std::get_if<StreamPlan>(&plan.answer)) {
      auto serving = serve_event_stream(stream, ctx, std::move(*stream_plan));
      co_await std::move(serving);
      break;
    }
    Reply reply;
    if (auto* wait_plan = std::get_if<WaitPlan>(&plan.answer)) {
      reply = co_await wait_for(ctx, *wait_plan);
    } else {
      reply = std::get<Reply>(std::move(plan.answer));
    }
    bool written = co_await write_reply(stream, reply, version, keep_alive);
    if (!written || !keep_alive) break;
  }
  if (beast::get_lowest_layer(stream).socket().is_open()) co_await close_connection(stream);
}

}  // namespace

net::awaitable<void> serve_connection(net::ip::tcp::socket socket, ServerContext& ctx, net::ssl::context* tls) {
  if (tls == nullptr) {
    beast::tcp_stream stream(std::move(socket));
    co_await run_session(stream, ctx);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, as_tuple(use_awaitable));
  if (ec) co_return;  // a client that does not speak TLS, or does not trust us
  co_await run_session(stream, ctx);
}

}  // namespace devserver
