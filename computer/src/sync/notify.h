// Notify: wakes one waiter, or remembers one permit for the next waiter when
// nobody waits. Thread-safe.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "sync/wait_queue.h"

namespace computer::sync {

class Notify {
 public:
  Notify();

  // Wakes the oldest waiter; with no waiter, stores one permit (at most one).
  void notify_one();
  // Wakes every current waiter; stores nothing.
  void notify_waiters();

  // Completes when notified. Signature: void(error_code); a cancelled waiter
  // completes with operation_aborted and consumes nothing.
  template <typename Token>
  auto async_notified(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->permit) {
            state->permit = false;
            lock.unlock();
            PendingHandler<void(boost::system::error_code)>(std::move(handler))
                .complete(boost::system::error_code());
            return;
          }
          state->queue.park(std::move(handler), state, state->mutex, [](auto pending) {
            std::move(pending).complete(boost::system::error_code(boost::asio::error::operation_aborted));
          });
        },
        token);
  }

  boost::asio::awaitable<void> notified() { return async_notified(boost::asio::use_awaitable); }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;                               // GUARDED_BY(mutex)
    WaitQueue<void(boost::system::error_code)> queue;  // GUARDED_BY(mutex)
  };
  static void wake_one(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace computer::sync
