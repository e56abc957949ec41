// One connection attempt of the desktop worker and its steps. Internal to
// the worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_config.h"
#include "desktop/worker.h"
#include "instance.h"

namespace tavik_link::desktop::worker {

// What the attempts of one worker share. Lives as long as the worker.
struct WorkerContext {
  DesktopOptions options;
  computer::Ownership ownership;
  CommandQueue::Receiver& commands;
  Publish publish;
  Settings settings;
  DesktopState state;

  void set(DesktopStatus status) {
    state.transition(std::move(status));
    publish(state);
  }
  void set(DesktopStatus::Kind kind) { set(DesktopStatus::of(kind)); }
};

// Loads the configuration (or runs the device login), then connects and
// watches the runtime. True when a retry is available (wait for the next
// command), false when the worker must stop.
boost::asio::awaitable<bool> attempt(WorkerContext& ctx, authorization::CancelFlag cancel,
                                     bool not_connected_when_unconfigured);

// Starts the runtime from `config` and watches it until it fails, the
// attempt is cancelled or the worker is told to quit. Same result as attempt.
boost::asio::awaitable<bool> connect(WorkerContext& ctx, computer::config::ComputerConfig config,
                                     authorization::CancelFlag cancel);

// Watches a started runtime (its connection status, the flag, the
// commands) and shuts it down before returning. Same result as attempt.
boost::asio::awaitable<bool> monitor(WorkerContext& ctx, computer::runtime::RunningComputer& running,
                                     authorization::CancelFlag cancel);

}  // namespace tavik_link::desktop::worker
