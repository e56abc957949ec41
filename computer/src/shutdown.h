// Shutdown: a one-way stop request broadcast to every task that must wind
// down. The request is final; subscribing late still sees it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "sync/watch.h"

namespace computer {

class Subscription {
 public:
  // Completes once a stop was requested (at once if it already was), or when
  // the Shutdown is gone.
  boost::asio::awaitable<void> requested();
  bool is_requested() const { return receiver_.borrow(); }

 private:
  friend class Shutdown;
  explicit Subscription(sync::WatchReceiver<bool> receiver) : receiver_(std::move(receiver)) {}
  sync::WatchReceiver<bool> receiver_;
};

class Shutdown {
 public:
  Shutdown() : flag_(false) {}

  Subscription subscribe() const { return Subscription(flag_.subscribe()); }
  // Safe from any thread, any number of times.
  void request();
  bool is_requested() const { return flag_.borrow(); }

 private:
  sync::Watch<bool> flag_;
};

}  // namespace computer
