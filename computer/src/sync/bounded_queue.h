// BoundedQueue<T>: a first-in-first-out queue of at most `capacity` items
// between senders and one receiver on one executor.
//
// The queue closes when the last Sender is destroyed (or on close()); the
// receiver then still takes what was queued and afterwards learns that nothing
// more will come. Use from the executor's own thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "sync/notify.h"

namespace computer::sync {

template <typename T>
class BoundedQueue {
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    std::size_t capacity;
    std::deque<T> items;
    bool closed = false;
    Notify item_ready;  // for the receiver
    Notify room_ready;  // for waiting senders

    void close() {
      if (closed) return;
      closed = true;
      item_ready.notify_one();
      room_ready.notify_waiters();
    }
  };

  // Closes the queue when the last Sender copy goes away.
  // Not copyable: a copy (or a temporary) would close the queue when it dies.
  struct SenderToken {
    explicit SenderToken(std::shared_ptr<State> state) : state(std::move(state)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() { state->close(); }
    std::shared_ptr<State> state;
  };

 public:
  enum class TrySend { Sent, Full, Closed };

  class Sender {
   public:
    TrySend try_send(T& item) const {
      State& state = *token_->state;
      if (state.closed) return TrySend::Closed;
      if (state.items.size() >= state.capacity) return TrySend::Full;
      state.items.push_back(std::move(item));
      state.item_ready.notify_one();
      return TrySend::Sent;
    }

    // Waits for room as long as it takes; false (the item dropped) when the
    // queue is closed. Cancelling the wait leaves the queue unchanged.
    boost::asio::awaitable<bool> send(T item) const {
      std::shared_ptr<SenderToken> token = token_;
      for (;;) {
        TrySend outcome = Sender(token).try_send(item);
        if (outcome == TrySend::Sent) co_return true;
        if (outcome == TrySend::Closed) co_return false;
        co_await token->state->room_ready.notified();
      }
    }

    // Closes the queue for every sender.
    void close() const { token_->state->close(); }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<SenderToken> token) : token_(std::move(token)) {}
    std::shared_ptr<SenderToken> token_;
  };

  class Receiver {
   public:
    // The next item; nothing once the queue is closed and empty.
    // Cancellation-safe: a cancelled wait takes no item.
    boost::asio::awaitable<std::optional<T>> receive() {
      std::shared_ptr<State> state = state_;
      for (;;) {
        std::optional<T> item = Receiver(state).try_receive();
        if (item || state->closed) co_return item;
        co_await state->item_ready.notified();
      }
    }

    // The next item if one is queued, without waiting.
    std::optional<T> try_receive() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      state_->room_ready.notify_one();
      return item;
    }

    // Completes when an item is queued or the queue is closed, without
    // taking anything: losing a race costs nothing.
    boost::asio::awaitable<void> wait_ready() {
      std::shared_ptr<State> state = state_;
      while (state->items.empty() && !state->closed) co_await state->item_ready.notified();
    }

    bool is_closed() const { return state_->closed; }
    std::size_t size() const { return state_->items.size(); }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };

  static Ends make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    auto token = std::make_shared<SenderToken>(state);
    return Ends{Sender(std::move(token)), Receiver(std::move(state))};
  }
};

}  // namespace computer::sync
