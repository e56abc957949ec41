// Wakes every coroutine waiting for "something changed": event streams
// waiting for new events, operator calls waiting for requests to arrive.
// Single-threaded: used only on the server's io_context thread, where a
// waiter checks its condition and starts waiting in one step, so no wake-up
// falls between the two.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace devserver {

class Broadcast {
 public:
  void notify_all();
  // Completes at the next notify_all or at the deadline, whichever is first.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace devserver
