// What the connection layer does with one request: wait, then answer it, or
// hold it open as an event stream, or answer once a condition holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "faults.h"
#include "http_message.h"

namespace devserver {

// An event stream to serve for a computer, replaying its events after `after`.
struct StreamPlan {
  std::string computer_id;
  std::uint64_t after = 0;
  std::optional<std::string> last_event_id;  // the header as sent
  std::optional<CloseStreamFault> close;
  std::set<std::uint64_t> skip;              // events not replayed on this lease
};

// An answer that waits for the server's state: `poll(false)` is asked after
// every change until it gives a reply; at the deadline `poll(true)` must.
struct WaitPlan {
  std::chrono::steady_clock::time_point deadline;
  std::function<std::optional<Reply>(bool deadline_reached)> poll;
};

struct Plan {
  std::chrono::milliseconds delay{0};
  std::variant<Reply, StreamPlan, WaitPlan> answer;
};

}  // namespace devserver
