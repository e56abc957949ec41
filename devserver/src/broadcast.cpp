/*
 * Keeps weak references to the timers of waiting coroutines, and notify_all cancels each timer
 * still alive, which ends its wait_until early. Each timer is owned by its wait_until coroutine
 * frame, so a finished wait only leaves an expired entry behind.
 */
#include "broadcast.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace devserver {

void Broadcast::notify_all() {
  // Emptied before cancelling, so a coroutine that starts waiting again after this call waits for
  // the next notification.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& weak : waiters) {
    if (auto timer = weak.lock()) timer->cancel();
  }
}

boost::asio::awaitable<void> Broadcast::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
  // Expired entries are left by finished waits; pruning them here keeps the list from growing.
  std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
  waiters_.push_back(timer);
  // Expiry, a notification (cancel) and the caller's own cancellation all
  // simply end the wait.
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace devserver
