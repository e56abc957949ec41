#include "event_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using net::as_tuple;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;

constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
constexpr std::uint64_t kFillerPiece = 1 << 20;

// `text` must stay alive until the write completes: callers pass a named
// local that they await at once. (Arguments built inside a co_await
// expression are named first throughout: g++ 12 copies such temporaries
// bitwise.)
template <typename Stream>
net::awaitable<bool> write_chunk(Stream& stream, const std::string& text) {
  auto chunk = http::make_chunk(net::buffer(text));
  auto [ec, n] = co_await net::async_write(stream, chunk, as_tuple(use_awaitable));
  co_return !ec;
}

// Writes one queued event, its filler a piece at a time.
template <typename Stream>
net::awaitable<bool> write_event(Stream& stream, const QueuedEvent& event) {
  if (event.filler_bytes == 0) co_return co_await write_chunk(stream, event.frame);
  const std::string head = event.frame.substr(0, event.filler_at);
  bool written = co_await write_chunk(stream, head);
  const std::string filler(std::min<std::uint64_t>(event.filler_bytes, kFillerPiece), 'x');
  for (std::uint64_t left = event.filler_bytes; written && left > 0;) {
    const std::string piece = left >= filler.size() ? filler : filler.substr(0, left);
    written = co_await write_chunk(stream, piece);
    left -= piece.size();
  }
  const std::string tail = event.frame.substr(event.filler_at);
  if (written) written = co_await write_chunk(stream, tail);
  co_return written;
}

// Writes frames until the stream should end; returns how it ends.
template <typename Stream>
net::awaitable<StreamEnd> pump(Stream& stream, ServerContext& ctx, StreamPlan plan, std::uint64_t generation) {
  std::uint64_t cursor = plan.after;
  std::uint64_t frames = 0;
  auto next_keepalive = std::chrono::steady_clock::now() + ctx.settings.keepalive;
  for (;;) {
    if (!ctx.events.holds(plan.computer_id, generation)) co_return ctx.events.end_of(plan.computer_id);
    if (plan.close && frames >= plan.close->after_frames) co_return plan.close->how;

    auto pending = ctx.events.after(plan.computer_id, cursor);
    if (!pending.empty() && plan.skip.contains(pending.front().id)) {
      cursor = pending.front().id;
      continue;
    }
    if (!pending.empty()) {
      // One frame per turn, so that a lease taken away or a fault's frame
      // count is seen between any two frames.
      const QueuedEvent event = pending.front();
      bool written = co_await write_event(stream, event);
      if (!written) co_return StreamEnd::abort;
      cursor = pending.front().id;
      ++frames;
      ctx.events.delivered(plan.computer_id, generation);
      next_keepalive = std::chrono::steady_clock::now() + ctx.settings.keepalive;
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_keepalive) {
      const std::string comment(kKeepAlive);
      bool written = co_await write_chunk(stream, comment);
      if (!written) co_return StreamEnd::abort;
      next_keepalive = now + ctx.settings.keepalive;
      continue;
    }
    co_await ctx.changes.wait_until(next_keepalive);
  }
}

// Completes when the client closes its side (or the connection breaks).
// Clients send nothing while they read a stream, so anything read is dropped.
template <typename Stream>
net::awaitable<void> watch_disconnect(Stream& stream) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(scratch), as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

template <typename Stream>
net::awaitable<void> serve_event_stream(Stream& stream, ServerContext& ctx, StreamPlan plan) {
  // A stream is idle for as long as there are no events: no inactivity limit.
  beast::get_lowest_layer(stream).expires_never();
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::server, "tavik-devserver");
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  auto [ec, n] = co_await http::async_write_header(stream, serializer, as_tuple(use_awaitable));
  if (ec) co_return;

  const std::string computer_id = plan.computer_id;
  std::uint64_t generation = ctx.events.open_lease(computer_id, plan.last_event_id);
  ctx.changes.notify_all();  // the stream that held the lease sees it is gone

  auto pumping = pump(stream, ctx, std::move(plan), generation);
  auto watching = watch_disconnect(stream);
  auto race = std::move(pumping) || std::move(watching);
  auto ended = co_await std::move(race);
  ctx.events.close_lease(computer_id, generation);
  ctx.changes.notify_all();

  if (ended.index() == 0 && std::get<0>(ended) == StreamEnd::finish) {
    auto last = http::make_chunk_last();
    auto [last_ec, last_n] = co_await net::async_write(stream, last, as_tuple(use_awaitable));
    (void)last_ec;  // the connection is closed next either way
    co_return;
  }
  // Cut off: the body never ends properly, as when a connection breaks.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close();
}

template net::awaitable<void> serve_event_stream(beast::tcp_stream&, ServerContext&, StreamPlan);
template net::awaitable<void> serve_event_stream(beast::ssl_stream<beast::tcp_stream>&, ServerContext&, StreamPlan);

}  // namespace devserver
