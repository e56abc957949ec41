// The desktop worker: everything the tray must not block on (the instance
// locks, the configuration, the device login, the runtime), run on a
// scheduler of its own. It reports only by publishing DesktopState copies
// and takes orders only through the command queue and the cancellation
// flag of the current attempt.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "authorization/cancelled.h"
#include "desktop/command_queue.h"
#include "desktop/state.h"
#include "runtime.h"

namespace tavik_link::desktop::worker {

// How long a runtime start may take before the worker gives up on it.
inline constexpr std::chrono::seconds kStartLimit{30};
inline constexpr const char* kStartTimedOut = "connection timed out; startup drained; configuration kept";
inline constexpr const char* kLeaseStopped = "event lease stopped; retry available";
inline constexpr const char* kRuntimeStopped = "runtime stopped";

// Hands a state to the presentation. Called on the worker's thread.
using Publish = std::function<void(DesktopState)>;

// The timer of the start limit: completes after the duration, and must be
// cancellable. Replaceable so that tests need not wait 30 s.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;
boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration);

struct Settings {
  Sleep sleep = steady_sleep;
  computer::runtime::RuntimeOptions runtime;
};

// The worker's whole life. With `login_at_start` (the start policy) an
// unconfigured home begins the device login at once; without it the worker
// shows NotConnected and waits for Connect. Never fails: every failure is a
// published state. Ends on Quit, on a closed queue, or when the home's
// locks cannot be taken.
boost::asio::awaitable<void> run_with_policy(DesktopOptions options, CommandQueue::Receiver commands,
                                             authorization::CancelFlag cancel, Publish publish,
                                             bool login_at_start, Settings settings = {});

// run_with_policy with the start policy on (the desktop command's tray).
boost::asio::awaitable<void> run(DesktopOptions options, CommandQueue::Receiver commands,
                                 authorization::CancelFlag cancel, Publish publish, Settings settings = {});

}  // namespace tavik_link::desktop::worker
