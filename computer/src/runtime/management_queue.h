// The in-memory queue that carries management results from the dispatched
// tasks to the management outbox. Results are best effort: they are not made
// durable, and a result that finds the queue closed is dropped.
#pragma once

#include <cstddef>

#include "protocol.h"
#include "sync/bounded_queue.h"

namespace computer::runtime {

inline constexpr std::size_t kManagementQueueCapacity = 32;

using ManagementQueue = sync::BoundedQueue<protocol::ManagementResult>;
using ManagementSender = ManagementQueue::Sender;
using ManagementReceiver = ManagementQueue::Receiver;

}  // namespace computer::runtime
