// The Vorn endpoints the Computer calls. Each handler gets the request and,
// for the authenticated endpoints, the computer its credential belongs to.
#pragma once

#include <string>

#include "http_message.h"
#include "server_context.h"

namespace devserver::computer_api {

Reply activate(ServerContext& ctx, const IncomingRequest& request);
Reply settlements(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id);
Reply management_result(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id);
Reply command_events(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id);
Reply command_recovery(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id);
Reply environment(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id);
Reply prepare_blob(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id);
// PUT /v1/blobs/<digest>
Reply upload_blob(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id,
                  const std::string& digest);

}  // namespace devserver::computer_api
