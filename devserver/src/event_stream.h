// Serves one event lease: writes the stream's header, replays the events
// after the plan's id, then writes new events as they are queued and a
// keep-alive comment when the stream has been idle, until the lease is taken
// away, a fault ends it, or the client goes away. Instantiated for plain
// and TLS streams.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "plan.h"
#include "server_context.h"

namespace devserver {

template <typename Stream>
boost::asio::awaitable<void> serve_event_stream(Stream& stream, ServerContext& ctx, StreamPlan plan);

}  // namespace devserver
