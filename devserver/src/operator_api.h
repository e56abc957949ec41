// The operator API under /operator/: issue codes and identities, queue
// events, approve logins, read back what the Computer sent, set faults.
// Described for users in devserver/README.md.
#pragma once

#include <variant>

#include "http_message.h"
#include "plan.h"
#include "server_context.h"

namespace devserver::operator_api {

std::variant<Reply, WaitPlan> handle(ServerContext& ctx, const IncomingRequest& request);

}  // namespace devserver::operator_api
