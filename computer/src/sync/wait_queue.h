// WaitQueue: the parked waiters of one synchronisation primitive, in arrival
// order, each removable by its cancellation slot.
//
// Not synchronised itself: every call happens under the owning primitive's
// mutex (passed to `wait` so the cancellation handler can take it too).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "sync/pending_handler.h"

namespace computer::sync {

template <typename Signature>
class WaitQueue {
 public:
  using Pending = PendingHandler<Signature>;
  static_assert(detail::Aborted<Signature>::possible,
                "a parked waiter must be able to complete as aborted");

  bool empty() const { return waiters_.empty(); }

  // Parks `handler` at the back. `owner` keeps the primitive alive for the
  // cancellation handler; `mutex` guards this queue; `abort` completes a
  // cancelled waiter (with operation_aborted) outside the lock. A cancellation
  // that finds the waiter already taken off the queue marks it withdrawn (see
  // PendingHandler), since its completion is then already on its way.
  // REQUIRES: mutex is held.
  template <typename Handler, typename Abort>
  void park(Handler&& handler, std::shared_ptr<void> owner, std::mutex& mutex, Abort abort) {
    std::uint64_t id = next_id_++;
    if (!boost::asio::get_associated_cancellation_slot(handler).is_connected()) {
      waiters_.push_back(Entry{id, Pending(std::forward<Handler>(handler))});
      return;
    }
    auto withdrawn = std::make_shared<std::atomic<bool>>(false);
    waiters_.push_back(Entry{id, Pending(std::forward<Handler>(handler), withdrawn)});
    auto on_cancel = [this, id, owner = std::move(owner), &mutex, abort, withdrawn](boost::asio::cancellation_type) {
      std::unique_lock lock(mutex);
      std::optional<Pending> pending = remove(id);
      if (!pending) withdrawn->store(true, std::memory_order_release);
      lock.unlock();
      if (pending) abort(std::move(*pending));
    };
    waiters_.back().pending.cancellation_slot().assign(std::move(on_cancel));
  }

  // The oldest waiter. REQUIRES: mutex is held and the queue is not empty.
  Pending pop_front() {
    Pending pending = std::move(waiters_.front().pending);
    waiters_.pop_front();
    return pending;
  }

 private:
  struct Entry {
    std::uint64_t id;
    Pending pending;
  };

  std::optional<Pending> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Pending pending = std::move(it->pending);
        waiters_.erase(it);
        return pending;
      }
    }
    return std::nullopt;  // already completed
  }

  std::deque<Entry> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace computer::sync
