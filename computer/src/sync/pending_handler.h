// PendingHandler: a completion handler parked until another party, possibly
// on another thread, completes it.
//
// It keeps its executor's work counted, so the owning io_context does not run
// out of work while a coroutine waits on one of our primitives, and it always
// runs the handler on that executor, never on the completing thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <tuple>
#include <utility>

namespace computer::sync {

template <typename Signature>
class PendingHandler {
 public:
  using Handler = boost::asio::any_completion_handler<Signature>;

  template <typename ConcreteHandler>
  explicit PendingHandler(ConcreteHandler&& handler)
      : executor_(boost::asio::prefer(
            boost::asio::any_io_executor(boost::asio::get_associated_executor(
                handler, boost::asio::system_executor())),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<ConcreteHandler>(handler)) {}

  PendingHandler(PendingHandler&&) noexcept = default;
  PendingHandler& operator=(PendingHandler&&) noexcept = default;

  // Posts the handler with `args` to its executor. The cancellation slot is
  // cleared there, on the handler's own thread, before the handler runs.
  template <typename... Args>
  void complete(Args&&... args) && {
    auto executor = executor_;
    boost::asio::post(executor, [handler = std::move(handler_), work = std::move(executor_),
                                 args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::apply([&](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(args));
    });
  }

 private:
  boost::asio::any_io_executor executor_;
  Handler handler_;
};

}  // namespace computer::sync
