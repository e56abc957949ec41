#include "shutdown.h"

#include <boost/asio/use_awaitable.hpp>

namespace computer {

boost::asio::awaitable<void> Subscription::requested() {
  for (;;) {
    if (receiver_.borrow_and_update()) co_return;
    if (!co_await receiver_.changed()) co_return;  // the Shutdown is gone
  }
}

void Shutdown::request() {
  // Only the first request changes the value; later ones wake nobody.
  if (!flag_.borrow()) flag_.send(true);
}

}  // namespace computer
