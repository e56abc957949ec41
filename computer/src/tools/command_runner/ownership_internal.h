// Readers of the owner record shared by the ledger's operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "tools/command_runner/ownership.h"
#include "tools/error.h"

namespace computer::tools::command_runner::ownership::internal {

// The owner record of `id` as a JSON object: "invalid command identity" for a
// non-UUID, the converted system error when unreadable, "invalid command
// ownership record" when not a JSON object.
ToolResult<nlohmann::json> read_record(const std::string& directory, std::string_view id);

// The record's current owner, or nothing when it does not read as one.
std::optional<protocol::CommandOwner> record_owner(const nlohmann::json& record);

// The record's `pendingTransfer`: none when absent, "invalid transfer intent"
// when unreadable.
ToolResult<std::optional<TransferReceipt>> pending_transfer(const nlohmann::json& record);

}  // namespace computer::tools::command_runner::ownership::internal
