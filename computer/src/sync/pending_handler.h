// PendingHandler: a completion handler parked until another party, possibly
// on another thread, completes it.
//
// It keeps its executor's work counted, so the owning io_context does not run
// out of work while a coroutine waits on one of our primitives, and it always
// runs the handler on that executor, never on the completing thread.
//
// A waiter can be withdrawn: its cancellation arrived after it was taken off
// its queue but before its completion ran. Such a waiter completes with
// operation_aborted instead, and what was handed to it is given back, so that
// a cancelled operation neither consumes a permit nor loses a notification.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace computer::sync {

namespace detail {

// Completes a handler of signature void(error_code, Ts...) as aborted, when
// every Ts has an empty value to give.
template <typename Signature>
struct Aborted {
  static constexpr bool possible = false;
};

template <typename... Ts>
struct Aborted<void(boost::system::error_code, Ts...)> {
  static constexpr bool possible = (std::is_default_constructible_v<Ts> && ...);

  template <typename Handler>
  static void complete(Handler&& handler) {
    std::move(handler)(boost::system::error_code(boost::asio::error::operation_aborted), Ts{}...);
  }
};

}  // namespace detail

template <typename Signature>
class PendingHandler {
 public:
  using Handler = boost::asio::any_completion_handler<Signature>;
  // Set (on the handler's executor, by its cancellation handler) when the
  // waiter is cancelled after it left its queue.
  using WithdrawnFlag = std::shared_ptr<std::atomic<bool>>;

  template <typename ConcreteHandler>
  explicit PendingHandler(ConcreteHandler&& handler, WithdrawnFlag withdrawn = nullptr)
      : executor_(boost::asio::prefer(
            boost::asio::any_io_executor(boost::asio::get_associated_executor(
                handler, boost::asio::system_executor())),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<ConcreteHandler>(handler)),
        withdrawn_(std::move(withdrawn)) {}

  PendingHandler(PendingHandler&&) noexcept = default;
  // Not defaulted: Boost 1.81's any_completion_handler move assignment
  // constructs from its argument as an lvalue, which picks the wrapping
  // constructor and recurses until the stack overflows. Its move constructor
  // and swap are sound. (A waiter queue moves entries when one in its middle
  // is removed.)
  PendingHandler& operator=(PendingHandler&& other) noexcept {
    if (this == &other) return *this;
    executor_ = std::move(other.executor_);
    Handler taken(std::move(other.handler_));
    handler_.swap(taken);
    withdrawn_ = std::move(other.withdrawn_);
    return *this;
  }

  // The slot to install a cancellation handler in. The type-erased handler
  // keeps a cancellation state of its own in the original handler's slot, so
  // installing one there directly would destroy that state under it.
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  // Posts the handler with `args` to its executor. The cancellation slot is
  // cleared there, on the handler's own thread, before the handler runs.
  template <typename... Args>
  void complete(Args&&... args) && {
    std::move(*this).complete_or([] {}, std::forward<Args>(args)...);
  }

  // As `complete`; but if the waiter has been withdrawn by the time the
  // completion runs, `args` are dropped (a permit among them returns itself),
  // `on_withdrawn()` runs, and the handler completes with operation_aborted.
  template <typename OnWithdrawn, typename... Args>
  void complete_or(OnWithdrawn on_withdrawn, Args&&... args) && {
    auto executor = executor_;
    boost::asio::post(executor, [handler = std::move(handler_), work = std::move(executor_),
                                 withdrawn = std::move(withdrawn_), on_withdrawn = std::move(on_withdrawn),
                                 args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      if constexpr (detail::Aborted<Signature>::possible) {
        if (withdrawn && withdrawn->load(std::memory_order_acquire)) {
          { auto dropped = std::move(args); }
          on_withdrawn();
          detail::Aborted<Signature>::complete(std::move(handler));
          return;
        }
      }
      std::apply([&](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(args));
    });
  }

 private:
  boost::asio::any_io_executor executor_;
  Handler handler_;
  WithdrawnFlag withdrawn_;
};

}  // namespace computer::sync
