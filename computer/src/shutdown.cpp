#include "shutdown.h"

#include <boost/asio/use_awaitable.hpp>

namespace computer {

boost::asio::awaitable<void> Subscription::requested() {
  // g++ 12 miscompiles a co_await used directly as an if condition, so the
  // awaited value is named first.
  while (!receiver_.borrow_and_update()) {
    bool writer_alive = co_await receiver_.changed();
    if (!writer_alive) co_return;  // the Shutdown is gone
  }
}

void Shutdown::request() {
  // Only the first request changes the value; later ones wake nobody.
  if (!flag_.borrow()) flag_.send(true);
}

}  // namespace computer
