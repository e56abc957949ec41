#include "authorization/cancelled.h"

namespace tavik_link::authorization {

boost::asio::awaitable<void> cancelled(CancelFlag flag) {
  while (!flag.borrow_and_update()) {
    auto changing = flag.changed();
    bool changed = co_await std::move(changing);
    if (!changed) co_return;  // the writer is gone: nobody can let the login go on
  }
}

}  // namespace tavik_link::authorization
