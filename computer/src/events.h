// The event stream: framing of server-sent events, reading an open stream,
// and opening the event lease.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/request_error.h"
#include "http_client/transport.h"

namespace computer::http_client {
class ComputerHttpClient;
}

namespace computer::events {

struct EventFrame {
  std::string id;                // the last `id:` line; empty when none
  std::string event = "message";  // the last `event:` line
  nlohmann::json data;           // the `data:` lines joined with LF, parsed
};

// Frame text (the bytes before the blank line that ends a frame, without
// carriage returns) beyond this is not held: such a frame is an error.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024 * 1024;

// A frame that could not be read. The stream itself is intact: the frames
// after it are framed as usual.
struct EventError {
  std::string id;       // the frame's last `id:` line; empty when none (or when, in a
                        // frame too long, that line was too long to keep)
  std::string message;  // "event frame carried no data", "invalid event JSON: ...",
                        // "event frame exceeds 67108864 bytes"
};

// Bytes of the stream not yet taken. A frame is held until the blank line
// that ends it, up to `max_frame` bytes of text; the rest of a longer one is
// dropped as it arrives, keeping only what tells its id and its end, and it
// is then taken as an EventError. So the buffer holds at most the complete
// frames of the bytes appended since the last take, and `max_frame` bytes
// (and a LF) of the frame under way.
//
// Carriage returns are dropped as bytes arrive, which frames exactly as
// deleting every CR from the whole stream first would (CR LF becomes LF, a
// lone CR disappears).
class EventBuffer {
 public:
  explicit EventBuffer(std::size_t max_frame = kMaxFrameBytes);
  EventBuffer(EventBuffer&&) noexcept;
  EventBuffer& operator=(EventBuffer&&) noexcept;
  ~EventBuffer();

  void append(std::string_view bytes);
  // The held bytes of the frame not yet complete.
  std::string pending() const;
  // Bytes held: complete frames not yet taken and the frame under way.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend std::expected<std::optional<EventFrame>, EventError> take_frame(EventBuffer& buffer);
  struct Dropping;
  void feed(std::string_view bytes);
  void add(std::string_view bytes);
  void finish_frame(std::size_t drop_last);
  void start_dropping();
  std::string_view drop(std::string_view bytes);

  std::size_t max_frame_;
  // Complete frames not yet taken: their text, or the error of one too long.
  std::deque<std::variant<std::string, EventError>> ready_;
  std::size_t ready_bytes_ = 0;
  // The frame under way, in pieces so that growing it never copies it.
  std::vector<std::string> pieces_;
  std::size_t frame_size_ = 0;
  // Set while the rest of a frame too long is dropped.
  std::unique_ptr<Dropping> dropping_;
};

// The next frame in `buffer`, skipping comment and keep-alive frames; nothing
// when no complete frame is there yet; or the error of the frame it took.
// Consumes what it returns (an erroneous frame's bytes too).
std::expected<std::optional<EventFrame>, EventError> take_frame(EventBuffer& buffer);

// The body of an open stream broke (or could not be read); the stream is over.
struct BodyError {
  std::string message;
};

// Why an open stream gave no frame: one frame could not be read (the stream
// goes on), or the body failed.
using StreamError = std::variant<EventError, BodyError>;

const std::string& message_of(const StreamError& error);

// One open event stream. Move-only; owned by one task.
class EventConnection {
 public:
  explicit EventConnection(http_client::Response response);
  struct State;

  // The next item: a frame; nothing when the body ended normally (closed); an
  // EventError for a frame that could not be read (the next call reads on);
  // or a BodyError with the HTTP layer's text for a broken body (the end). A
  // dropped or cancelled read leaves the stream unusable.
  boost::asio::awaitable<std::expected<std::optional<EventFrame>, StreamError>> next();

  const EventBuffer& buffer() const;

 private:
  std::shared_ptr<State> state_;
};

inline constexpr std::chrono::seconds kLeaseOpenLimit{15};
inline constexpr std::string_view kLeaseOpenTimedOut = "event lease open timed out";

// Opens the event lease: open_events with the last admitted event id, bounded
// by `limit` (sending, the status, and the error body of a refusal). Past the
// limit: Transport "event lease open timed out".
boost::asio::awaitable<http_client::RequestResult<EventConnection>> open_lease(
    http_client::ComputerHttpClient client, std::optional<std::string> last_event_id,
    std::chrono::milliseconds limit = kLeaseOpenLimit);

}  // namespace computer::events
