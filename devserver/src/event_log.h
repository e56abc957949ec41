// The events queued for each computer, numbered 1, 2, 3... per computer and
// kept for the server's lifetime so that a new lease can replay them, and
// the leases (open event streams) of each computer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

struct QueuedEvent {
  std::uint64_t id = 0;
  std::string frame;            // the exact bytes written to the stream (but the filler)
  std::int64_t queued_at_us = 0;  // wall clock, microseconds since the epoch
  std::string invocation_id;      // of a tool invocation queued as JSON; empty otherwise
  // That many 'x' bytes are written at offset filler_at of `frame`, a piece
  // at a time, so that a huge frame is never held.
  std::uint64_t filler_bytes = 0;
  std::size_t filler_at = 0;
};

// The most filler one event may ask for.
inline constexpr std::uint64_t kMaxFillerBytes = std::uint64_t{16} << 30;

// The wall clock in microseconds since the epoch, for the records' times.
std::int64_t now_us();

// How an open stream ends when it is taken away from its computer.
enum class StreamEnd {
  finish,  // the body ends normally (last chunk)
  abort,   // the connection is cut without ending the body
};

class EventLog {
 public:
  // A JSON event: "id: N", an optional "event: NAME" line, "data: <json>".
  std::uint64_t append_json(const std::string& computer_id, const nlohmann::json& data, const std::string& event_name);
  // Text sent as data lines as it is (one "data:" line per line of it), so
  // that broken JSON can be delivered; `filler_bytes` more bytes ('x') end
  // its last data line.
  std::uint64_t append_raw_data(const std::string& computer_id, const std::string& data, const std::string& event_name,
                                std::uint64_t filler_bytes = 0);
  // A frame written verbatim: the caller supplies the id line, if any, and
  // the blank line that ends the frame.
  std::uint64_t append_raw_frame(const std::string& computer_id, std::string frame);

  // The events of a computer after the given id, oldest first.
  std::vector<QueuedEvent> after(const std::string& computer_id, std::uint64_t id) const;

  // Opens a lease, taking the computer's previous one away; returns the
  // lease's generation.
  std::uint64_t open_lease(const std::string& computer_id, std::optional<std::string> last_event_id);
  // Takes the current lease away (the stream ends as given). False when
  // there is no open lease.
  bool drop_lease(const std::string& computer_id, StreamEnd how);
  // Whether the lease of that generation is still the computer's.
  bool holds(const std::string& computer_id, std::uint64_t generation) const;
  // How a lease that is no longer held should end.
  StreamEnd end_of(const std::string& computer_id) const;
  void delivered(const std::string& computer_id, std::uint64_t generation);
  void close_lease(const std::string& computer_id, std::uint64_t generation);

  // {"computer_id", "events": [{"id", "frame"}], "lease": {...}} per computer.
  nlohmann::json to_json(const std::optional<std::string>& computer_id) const;

 private:
  struct Lease {
    std::uint64_t generation = 0;  // of the latest lease; 0 before the first
    bool open = false;
    StreamEnd end = StreamEnd::finish;
    std::uint64_t opened = 0;      // leases opened so far
    std::uint64_t frames = 0;      // frames sent on the current lease
    std::optional<std::string> last_event_id;  // as the current lease asked
  };
  struct Queue {
    std::vector<QueuedEvent> events;
    Lease lease;
  };
  // `filler_at` counts in frame_after_id.
  std::uint64_t append(const std::string& computer_id, std::string frame_after_id, bool with_id,
                       std::string invocation_id = {}, std::uint64_t filler_bytes = 0, std::size_t filler_at = 0);
  nlohmann::json queue_json(const std::string& computer_id, const Queue& queue) const;

  std::map<std::string, Queue> queues_;
};

}  // namespace devserver
