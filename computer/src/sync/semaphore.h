// Semaphore: a counting semaphore whose waiters are served first come, first
// served. Thread-safe: permits may be returned from any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "sync/wait_queue.h"

namespace computer::sync {

class Semaphore {
  struct State;

 public:
  // One permit; returned to its semaphore when destroyed or released.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Permit() { release(); }

    bool valid() const { return state_ != nullptr; }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  std::size_t available() const;

  // A permit when one is free and nobody is queued before us.
  std::optional<Permit> try_acquire();

  // Waits in arrival order. Signature: void(error_code, Permit). A cancelled
  // waiter leaves the queue and completes with operation_aborted.
  template <typename Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Permit)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->queue.empty() && state->permits > 0) {
            --state->permits;
            lock.unlock();
            PendingHandler<void(boost::system::error_code, Permit)>(std::move(handler))
                .complete(boost::system::error_code(), Permit(state));
            return;
          }
          state->queue.park(std::move(handler), state, state->mutex, [](auto pending) {
            std::move(pending).complete(boost::asio::error::operation_aborted, Permit());
          });
        },
        token);
  }

  boost::asio::awaitable<Permit> acquire() { return async_acquire(boost::asio::use_awaitable); }

 private:
  struct State {
    std::mutex mutex;
    std::size_t permits;  // GUARDED_BY(mutex)
    WaitQueue<void(boost::system::error_code, Permit)> queue;  // GUARDED_BY(mutex)
  };

  std::shared_ptr<State> state_;
};

}  // namespace computer::sync
