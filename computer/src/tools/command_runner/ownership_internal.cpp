/*
 * Loads an owner record from disk and pulls its current owner and its pending transfer receipt out
 * of it, so the ledger's operations share one way of reading a record. read_record gives the
 * parsed object first, and record_owner and pending_transfer are then applied to that object.
 */
#include "tools/command_runner/ownership_internal.h"

#include "tools/command_runner/ledger_files.h"

namespace computer::tools::command_runner::ownership::internal {

ToolResult<nlohmann::json> read_record(const std::string& directory, std::string_view id) {
  auto record_path = path(directory, id);
  if (!record_path) return std::unexpected(record_path.error());
  auto record = ledger_files::read_json(*record_path, "invalid command ownership record");
  if (!record) return std::unexpected(record.error());
  // Valid JSON that is not an object, such as an array, is refused here, so callers always get a
  // record whose members they can look up.
  if (!record->is_object()) return std::unexpected(ToolError::failed("invalid command ownership record"));
  return record;
}

std::optional<protocol::CommandOwner> record_owner(const nlohmann::json& record) {
  auto found = record.find("owner");
  if (found == record.end()) return std::nullopt;
  auto owner = protocol::CommandOwner::from_json(*found);
  if (!owner) return std::nullopt;
  return std::move(*owner);
}

ToolResult<std::optional<TransferReceipt>> pending_transfer(const nlohmann::json& record) {
  auto found = record.find("pendingTransfer");
  if (found == record.end()) return std::optional<TransferReceipt>();
  auto receipt = TransferReceipt::from_json(*found);
  // A receipt that is present but does not decode is an error, unlike an absent one, so a damaged
  // transfer is not taken for no transfer.
  if (!receipt) return std::unexpected(ToolError::failed("invalid transfer intent"));
  return std::optional<TransferReceipt>(std::move(*receipt));
}

}  // namespace computer::tools::command_runner::ownership::internal
