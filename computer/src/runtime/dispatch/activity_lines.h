// The activity journal's lines of the dispatched work: tool invocations,
// management requests and the server's command requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity/journal.h"
#include "tools/payload.h"

namespace computer::runtime::dispatch {

// Records the invocation: its tool, receiver directory and the paths its
// arguments name, the outcome's status, the error code of a failure and how
// long it ran. Nothing without a journal. Blocking (it writes the line).
void journal_tool(const std::shared_ptr<activity::Journal>& journal, const tools::ToolExecutionPayload& payload,
                  std::string status, std::optional<std::string> error_code, std::chrono::milliseconds elapsed);

// Records a management request (or a command request, which has no
// working directory): its operation, the path its params name, the
// outcome's status and error code, and how long it ran. Nothing without a
// journal.
void journal_request(const std::shared_ptr<activity::Journal>& journal, const std::string& request_id,
                     std::string_view operation, std::string_view working_directory, const nlohmann::json& params,
                     const nlohmann::json& outcome, std::chrono::milliseconds elapsed);

}  // namespace computer::runtime::dispatch
