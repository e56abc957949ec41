#include "events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "http_client.h"
#include "json_read.h"
#include "utf8.h"

namespace computer::events {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kNoData = "event frame carried no data";
constexpr std::string_view kInvalidJson = "invalid event JSON: ";

// Taken bytes are dropped from the front once they are this many and at
// least half of the buffer, so taking frames stays linear.
constexpr std::size_t kCompactAfter = 64 * 1024;

// The value of `line` when it is the field `name` ("id:", "event:", "data:"):
// the rest of the line with all leading white space removed.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
  if (!line.starts_with(name)) return std::nullopt;
  return utf8::trim_start(line.substr(name.size()));
}

template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (;;) {
    std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool is_comment(std::string_view text) {
  bool comment = true;
  for_each_line(text, [&](std::string_view line) { comment = comment && (line.empty() || line.front() == ':'); });
  return comment;
}

std::expected<EventFrame, EventError> parse_frame(std::string_view text) {
  EventFrame frame;
  std::string data;
  bool has_data = false;
  for_each_line(text, [&](std::string_view line) {
    if (auto id = field_value(line, "id:")) {
      frame.id = *id;
    } else if (auto event = field_value(line, "event:")) {
      frame.event = *event;
    } else if (auto piece = field_value(line, "data:")) {
      if (has_data) data += '\n';
      data += *piece;
      has_data = true;
    }
  });
  if (!has_data) return std::unexpected(EventError{std::string(kNoData)});
  auto parsed = json_read::parse_bounded(data);
  if (!parsed) return std::unexpected(EventError{std::string(kInvalidJson) + parsed.error()});
  frame.data = std::move(*parsed);
  return frame;
}

}  // namespace

void EventBuffer::append(std::string_view bytes) {
  if (start_ >= kCompactAfter && start_ * 2 >= bytes_.size()) {
    bytes_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  // Carriage returns never reach the buffer.
  while (!bytes.empty()) {
    std::size_t cr = bytes.find('\r');
    bytes_.append(bytes.substr(0, cr));
    if (cr == std::string_view::npos) break;
    bytes.remove_prefix(cr + 1);
  }
}

void EventBuffer::consume_to(std::size_t end) {
  start_ = end;
  scanned_ = end;
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
    scanned_ = 0;
  }
}

std::expected<std::optional<EventFrame>, EventError> take_frame(EventBuffer& buffer) {
  for (;;) {
    std::size_t from = std::max(buffer.start_, buffer.scanned_);
    std::size_t blank = buffer.bytes_.find("\n\n", from);
    if (blank == std::string::npos) {
      // A later LF LF can start at the last byte at the earliest.
      if (buffer.bytes_.size() > buffer.start_) buffer.scanned_ = std::max(buffer.start_, buffer.bytes_.size() - 1);
      return std::optional<EventFrame>();
    }
    std::string text = utf8::decode_lossy(
        std::string_view(buffer.bytes_).substr(buffer.start_, blank - buffer.start_));
    buffer.consume_to(blank + 2);
    if (is_comment(text)) continue;
    auto frame = parse_frame(text);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return std::optional<EventFrame>(std::move(*frame));
  }
}

struct EventConnection::State {
  explicit State(http_client::Response response) : response(std::move(response)) {}
  http_client::Response response;
  EventBuffer buffer;
};

namespace {

using Item = std::expected<std::optional<EventFrame>, std::string>;

asio::awaitable<Item> next_item(std::shared_ptr<EventConnection::State> state) {
  for (;;) {
    auto taken = take_frame(state->buffer);
    if (!taken) co_return Item(std::unexpect, std::move(taken.error().message));
    if (*taken) co_return Item(std::move(*taken));
    auto receiving = state->response.next_chunk();
    auto piece = co_await std::move(receiving);
    if (!piece) co_return Item(std::unexpect, std::move(piece.error()));
    if (!*piece) co_return Item(std::nullopt);
    state->buffer.append(**piece);
  }
}

asio::awaitable<http_client::RequestResult<EventConnection>> open_bounded(http_client::ComputerHttpClient client,
                                                                         std::optional<std::string> last_event_id,
                                                                         std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  deadline.expires_after(limit);
  auto opening = client.open_events(std::move(last_event_id));
  auto expiring = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(opening) || std::move(expiring);
  auto first = co_await std::move(race);
  if (first.index() == 1) {
    co_return std::unexpected(http_client::RequestError::transport(std::string(kLeaseOpenTimedOut)));
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace

EventConnection::EventConnection(http_client::Response response)
    : state_(std::make_shared<State>(std::move(response))) {}

asio::awaitable<Item> EventConnection::next() { return next_item(state_); }

const EventBuffer& EventConnection::buffer() const { return state_->buffer; }

asio::awaitable<http_client::RequestResult<EventConnection>> open_lease(http_client::ComputerHttpClient client,
                                                                       std::optional<std::string> last_event_id,
                                                                       std::chrono::milliseconds limit) {
  return open_bounded(std::move(client), std::move(last_event_id), limit);
}

}  // namespace computer::events
