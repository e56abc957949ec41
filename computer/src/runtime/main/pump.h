// The runtime's main loop: owns the event stream, feeds its frames to the
// dispatch, reopens the lease when it is lost, and drains everything when
// asked to stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "events.h"
#include "runtime.h"
#include "runtime/channels.h"

namespace computer::runtime {

boost::asio::awaitable<void> pump(std::shared_ptr<ComputerRuntime::Parts> parts, events::EventConnection connection,
                                  std::shared_ptr<RunningComputer::Channels> channels);

}  // namespace computer::runtime
