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

// A frame under way grows in pieces of this size once its first piece is full.
constexpr std::size_t kPieceBytes = 64 * 1024;
// While a frame too long is dropped, an `id:` line longer than this is not
// kept: the frame's id is then unknown and reads as empty.
constexpr std::size_t kMaxKeptIdLine = 4096;

// The parser's text quotes the token it stopped at, which may be most of the
// frame: it is cut to this many bytes for the error.
constexpr std::size_t kMaxParseErrorText = 512;

std::string briefly(std::string text) {
  if (text.size() <= kMaxParseErrorText) return text;
  text.resize(kMaxParseErrorText);
  return utf8::decode_lossy(text) + "\u2026";
}

std::string too_long(std::size_t max_frame) {
  return "event frame exceeds " + std::to_string(max_frame) + " bytes";
}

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
  // The id is kept on errors: the caller tells broken frames apart by it.
  if (!has_data) return std::unexpected(EventError{std::move(frame.id), std::string(kNoData)});
  auto parsed = json_read::parse_bounded(data);
  if (!parsed) return std::unexpected(EventError{std::move(frame.id), std::string(kInvalidJson) + briefly(std::move(parsed.error()))});
  frame.data = std::move(*parsed);
  return frame;
}

}  // namespace

// What is left of a frame too long while its rest is dropped: its id so far
// and the start of its current line, enough to recognise an `id:` line.
struct EventBuffer::Dropping {
  std::string id;
  std::string line;  // at most kMaxKeptIdLine + 1 bytes of the current line
  std::size_t line_size = 0;
  bool after_lf = false;  // the frame's last byte was a LF: another one ends it

  void add_to_line(std::string_view run) {
    after_lf = false;
    if (line.size() <= kMaxKeptIdLine) line.append(run.substr(0, kMaxKeptIdLine + 1 - line.size()));
    line_size += run.size();
  }
  void end_line() {
    if (auto value = field_value(line, "id:")) {
      id = line_size <= kMaxKeptIdLine ? utf8::decode_lossy(*value) : std::string();
    }
    line.clear();
    line_size = 0;
    after_lf = true;
  }
};

EventBuffer::EventBuffer(std::size_t max_frame) : max_frame_(max_frame) {}
EventBuffer::EventBuffer(EventBuffer&&) noexcept = default;
EventBuffer& EventBuffer::operator=(EventBuffer&&) noexcept = default;
EventBuffer::~EventBuffer() = default;

void EventBuffer::append(std::string_view bytes) {
  // Carriage returns never reach the frames.
  while (!bytes.empty()) {
    std::size_t cr = bytes.find('\r');
    feed(bytes.substr(0, cr));
    if (cr == std::string_view::npos) break;
    bytes.remove_prefix(cr + 1);
  }
}

std::string EventBuffer::pending() const {
  std::string text;
  for (const auto& piece : pieces_) text += piece;
  return text;
}

std::size_t EventBuffer::size() const {
  return ready_bytes_ + frame_size_ + (dropping_ ? dropping_->line.size() + dropping_->id.size() : 0);
}

void EventBuffer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (dropping_) {
      bytes = drop(bytes);
      continue;
    }
    // The blank line may begin in the bytes held.
    if (frame_size_ > 0 && pieces_.back().back() == '\n' && bytes.front() == '\n') {
      finish_frame(1);
      bytes.remove_prefix(1);
      continue;
    }
    std::size_t blank = bytes.find("\n\n");
    std::size_t text = blank == std::string_view::npos ? bytes.size() : blank;
    // One byte more may be held: the LF that may begin the blank line.
    std::size_t most = blank == std::string_view::npos ? max_frame_ + 1 : max_frame_;
    if (frame_size_ + text > most) {
      start_dropping();
      continue;
    }
    add(bytes.substr(0, text));
    if (blank == std::string_view::npos) return;
    finish_frame(0);
    bytes.remove_prefix(blank + 2);
  }
}

void EventBuffer::add(std::string_view bytes) {
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
      pieces_.emplace_back();
      // The first piece grows as a string does: most frames are small.
      if (pieces_.size() > 1) pieces_.back().reserve(kPieceBytes);
    }
    std::string& piece = pieces_.back();
    std::string_view part = bytes.substr(0, kPieceBytes - piece.size());
    piece.append(part);
    frame_size_ += part.size();
    bytes.remove_prefix(part.size());
  }
}

void EventBuffer::finish_frame(std::size_t drop_last) {
  std::string text;
  if (pieces_.size() == 1) {
    text = std::move(pieces_.front());
  } else {
    text.reserve(frame_size_);
    for (auto& piece : pieces_) {
      text += piece;
      std::string().swap(piece);  // joined pieces are freed as it goes
    }
  }
  text.resize(text.size() - drop_last);
  pieces_.clear();
  frame_size_ = 0;
  ready_bytes_ += text.size();
  ready_.emplace_back(std::move(text));
}

void EventBuffer::start_dropping() {
  dropping_ = std::make_unique<Dropping>();
  // What is held has no blank line; only its id lines matter now.
  std::vector<std::string> held = std::move(pieces_);
  pieces_.clear();
  frame_size_ = 0;
  // (It never ends there: a blank line would have ended the frame.)
  for (const auto& piece : held) drop(piece);
}

// Drops bytes of the frame too long up to its end, which queues its error;
// returns the bytes after the end.
std::string_view EventBuffer::drop(std::string_view bytes) {
  Dropping& dropping = *dropping_;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view run = bytes.substr(0, lf);
    if (!run.empty()) dropping.add_to_line(run);
    if (lf == std::string_view::npos) return {};
    bytes.remove_prefix(lf + 1);
    if (dropping.after_lf) {
      ready_.emplace_back(EventError{std::move(dropping.id), too_long(max_frame_)});
      dropping_.reset();
      return bytes;
    }
    dropping.end_line();
  }
  return bytes;
}

std::expected<std::optional<EventFrame>, EventError> take_frame(EventBuffer& buffer) {
  while (!buffer.ready_.empty()) {
    auto item = std::move(buffer.ready_.front());
    buffer.ready_.pop_front();
    if (auto* error = std::get_if<EventError>(&item)) return std::unexpected(std::move(*error));
    std::string& bytes = std::get<std::string>(item);
    buffer.ready_bytes_ -= bytes.size();
    std::string text = utf8::decode_lossy_owned(std::move(bytes));
    if (is_comment(text)) continue;
    auto frame = parse_frame(text);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return std::optional<EventFrame>(std::move(*frame));
  }
  return std::optional<EventFrame>();
}

const std::string& message_of(const StreamError& error) {
  if (const auto* frame = std::get_if<EventError>(&error)) return frame->message;
  return std::get<BodyError>(error).message;
}

struct EventConnection::State {
  explicit State(http_client::Response response) : response(std::move(response)) {}
  http_client::Response response;
  EventBuffer buffer;
};

namespace {

using Item = std::expected<std::optional<EventFrame>, StreamError>;

asio::awaitable<Item> next_item(std::shared_ptr<EventConnection::State> state) {
  for (;;) {
    auto taken = take_frame(state->buffer);
    if (!taken) co_return Item(std::unexpect, std::move(taken.error()));
    if (*taken) co_return Item(std::move(*taken));
    auto receiving = state->response.next_chunk();
    auto piece = co_await std::move(receiving);
    if (!piece) co_return Item(std::unexpect, BodyError{std::move(piece.error())});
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
