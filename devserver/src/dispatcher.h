// Routes one request: records what the Computer sent, applies the fault
// switches, checks the credential and calls the endpoint's handler.
#pragma once

#include <cstddef>
#include <string_view>

#include "http_message.h"
#include "plan.h"
#include "server_context.h"

namespace devserver {

Plan dispatch(ServerContext& ctx, const IncomingRequest& request);

// The largest body accepted for a request: blobs may be as large as the
// biggest snapshot; everything else is a small JSON record.
std::size_t body_limit_for(std::string_view method, std::string_view target);

}  // namespace devserver
