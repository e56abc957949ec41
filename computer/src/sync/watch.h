// Watch<T>: a value with one writer and any number of readers that can await
// its next change. Thread-safe. When the Watch (the writer) is destroyed, every
// waiting reader wakes and learns that no change will come.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/wait_queue.h"

namespace computer::sync {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // Wakes every waiter. REQUIRES: mutex is held; completes them after unlocking.
  std::vector<typename WaitQueue<void(boost::system::error_code)>::Pending> take_waiters() {
    std::vector<typename WaitQueue<void(boost::system::error_code)>::Pending> woken;
    while (!waiters.empty()) woken.push_back(waiters.pop_front());
    return woken;
  }

  std::mutex mutex;
  T value;                     // GUARDED_BY(mutex)
  std::uint64_t version = 0;   // GUARDED_BY(mutex)
  bool closed = false;         // GUARDED_BY(mutex)
  WaitQueue<void(boost::system::error_code)> waiters;  // GUARDED_BY(mutex)
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Completes with true when a value not yet seen is available (and marks it
  // seen), or false when the writer is gone and nothing new will come.
  boost::asio::awaitable<bool> changed() {
    co_await async_wait_change(boost::asio::use_awaitable);
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_) co_return false;
    seen_ = state_->version;
    co_return true;
  }

 private:
  template <typename U>
  friend class Watch;

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  template <typename Token>
  auto async_wait_change(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, seen = seen_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->version != seen || state->closed) {
            lock.unlock();
            PendingHandler<void(boost::system::error_code)>(std::move(handler))
                .complete(boost::system::error_code());
            return;
          }
          state->waiters.park(std::move(handler), state, state->mutex, [](auto pending) {
            std::move(pending).complete(boost::system::error_code(boost::asio::error::operation_aborted));
          });
        },
        token);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    auto woken = state_->take_waiters();
    lock.unlock();
    for (auto& pending : woken) std::move(pending).complete(boost::system::error_code());
  }

  // Publishes a new value and wakes every waiting reader.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    auto woken = state_->take_waiters();
    lock.unlock();
    for (auto& pending : woken) std::move(pending).complete(boost::system::error_code());
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A reader that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace computer::sync
