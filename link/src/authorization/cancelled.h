// The cancellation flag of a login: a watched boolean, false at first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "sync/watch.h"

namespace tavik_link::authorization {

using CancelFlag = computer::sync::WatchReceiver<bool>;

inline constexpr const char* kLoginCancelled = "login cancelled";

// Completes when the flag is true (checked at once, then on every change),
// or when its writer is gone.
boost::asio::awaitable<void> cancelled(CancelFlag flag);

}  // namespace tavik_link::authorization
