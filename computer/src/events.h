// The event stream: framing of server-sent events, reading an open stream,
// and opening the event lease.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct EventError {
  std::string message;  // "event frame carried no data" or "invalid event JSON: ..."
};

// Bytes of the stream not yet framed. It has no size limit: an incomplete
// frame stays until the blank line that ends it arrives.
//
// Carriage returns are dropped as bytes arrive, which frames exactly as
// deleting every CR from the whole buffer before each search would (CR LF
// becomes LF, a lone CR disappears), without rescanning it.
class EventBuffer {
 public:
  void append(std::string_view bytes);
  // The bytes not yet taken.
  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }

 private:
  friend std::expected<std::optional<EventFrame>, EventError> take_frame(EventBuffer& buffer);
  void consume_to(std::size_t end);

  std::string bytes_;
  std::size_t start_ = 0;    // bytes before it have been taken
  std::size_t scanned_ = 0;  // no LF LF starts before it
};

// The next frame in `buffer`, skipping comment and keep-alive frames; nothing
// when no complete frame is there yet; or the error of the frame it took.
// Consumes what it returns (an erroneous frame's bytes too).
std::expected<std::optional<EventFrame>, EventError> take_frame(EventBuffer& buffer);

// One open event stream. Move-only; owned by one task.
class EventConnection {
 public:
  explicit EventConnection(http_client::Response response);
  struct State;

  // The next item: a frame; nothing when the body ended normally (closed); or
  // a failure text (an EventError's message, or the HTTP layer's text for a
  // broken body). A dropped or cancelled read leaves the stream unusable.
  boost::asio::awaitable<std::expected<std::optional<EventFrame>, std::string>> next();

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
