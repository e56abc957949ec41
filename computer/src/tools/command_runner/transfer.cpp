// Ownership transfers of running commands and their receipts.
#include <limits>

#include "json_read.h"
#include "sha256.h"
#include "tools/command_process.h"
#include "tools/command_runner/ledger_files.h"
#include "tools/command_runner/ownership.h"
#include "tools/command_runner/ownership_internal.h"
#include "utf8.h"

namespace computer::tools::command_runner::ownership {

namespace lf = ledger_files;
using protocol::CommandOwner;
using protocol::CommandState;
using protocol::CommandStateReport;
using protocol::CommandTransferRequest;
using protocol::CommandTransferResult;
using protocol::CommandTransferStatus;

// ordered_json keeps the four fields in this order; they are the same names that from_json reads.
nlohmann::ordered_json TransferReceipt::to_json() const {
  nlohmann::ordered_json json;
  json["request"] = request.to_json();
  json["previous_revision"] = previous_revision;
  json["revision"] = revision;
  json["confirmed"] = confirmed;
  return json;
}

protocol::Decoded<TransferReceipt> TransferReceipt::from_json(const nlohmann::json& value) {
  // Reading goes through json_read::Fields with the same four names, and finish yields the decoded
  // receipt or the decoding failure.
  json_read::Fields fields(value, "struct TransferReceipt", {"request", "previous_revision", "revision", "confirmed"});
  TransferReceipt receipt{
      .request = fields.record<CommandTransferRequest>("request", CommandTransferRequest::from_json),
      .previous_revision = fields.u32("previous_revision"),
      .revision = fields.u32("revision"),
      .confirmed = fields.boolean("confirmed"),
  };
  return std::move(fields).finish(std::move(receipt));
}

ToolResult<std::string> receipt_path(const std::string& directory, const CommandTransferRequest& request) {
  // The command id is checked before it becomes part of a file name. The request id only appears
  // as its SHA-256 hex, so each request of a command gets its own receipt file and the raw id
  // never reaches a path.
  if (!command_process::is_command_id(request.command_id)) {
    return std::unexpected(ToolError::failed("invalid command identity"));
  }
  return directory + "/transfer-" + request.command_id + "-" + sha256_hex(request.request_id) + ".json";
}

CommandTransferResult result(const TransferReceipt& receipt, bool replay) {
  CommandTransferResult answer;
  answer.request_id = receipt.request.request_id;
  answer.command_id = receipt.request.command_id;
  answer.origin_invocation_id = receipt.request.origin_invocation_id;
  // A confirmed receipt answers with the new owner at the new revision, and a replay answers
  // AlreadyTransferred. An unconfirmed one answers Pending with the expected owner at the previous
  // revision.
  if (receipt.confirmed) {
    answer.status = replay ? CommandTransferStatus::AlreadyTransferred : CommandTransferStatus::Transferred;
    answer.owner = receipt.request.new_owner;
    answer.revision = receipt.revision;
  } else {
    answer.status = CommandTransferStatus::Pending;
    answer.owner = receipt.request.expected_owner;
    answer.revision = receipt.previous_revision;
  }
  return answer;
}

namespace {

// An answer that changes nothing.
CommandTransferResult unchanged(const CommandTransferRequest& request, CommandTransferStatus status,
                                CommandOwner owner, std::uint32_t revision) {
  return CommandTransferResult{
      .request_id = request.request_id,
      .command_id = request.command_id,
      .origin_invocation_id = request.origin_invocation_id,
      .status = status,
      .owner = std::move(owner),
      .revision = revision,
  };
}

// A transfer stays within one application and subject, between owners that
// are agents of their own threads.
ToolResult<void> check_scope(const CommandTransferRequest& request) {
  // Both owners must normalize. The request id must be valid UTF-8, not blank after trimming, and
  // at most 512 bytes long; the app and subject must match, and each owner's agent_id must equal
  // its thread_id.
  auto expected = normalize(request.expected_owner.to_json());
  if (!expected) return std::unexpected(expected.error());
  auto next = normalize(request.new_owner.to_json());
  if (!next) return std::unexpected(next.error());
  const std::string& id = request.request_id;
  const CommandOwner& a = request.expected_owner;
  const CommandOwner& b = request.new_owner;
  const bool usable_id = utf8::is_valid(id) && !utf8::trim(id).empty() && id.size() <= 512;
  if (!usable_id || a.app_id != b.app_id || a.subject_id != b.subject_id || a.agent_id != a.thread_id ||
      b.agent_id != b.thread_id) {
    return std::unexpected(ToolError::failed("command transfer scope mismatch"));
  }
  return {};
}

ToolResult<CommandStateReport> latest_report(const nlohmann::json& record) {
  auto found = record.find("latestReport");
  // A missing or undecodable latestReport both give the same "unknown" failure.
  if (found == record.end()) return std::unexpected(ToolError::failed("command ownership facts are unknown"));
  auto report = CommandStateReport::from_json(*found);
  if (!report) return std::unexpected(ToolError::failed("command ownership facts are unknown"));
  return std::move(*report);
}

bool still_running(const CommandStateReport& report) {
  return report.state == CommandState::Running && !report.tree_stopped;
}

// Hands the command to the receipt's new owner and announces it with a
// running report of the receipt's revision.
ToolResult<void> hand_over(const std::string& directory, const std::string& record_path, nlohmann::json& record,
                           const TransferReceipt& receipt, const std::string* receipt_file) {
  // The output path is copied out before the record is modified.
  const std::string* output = lf::string_member(record, "outputFile");
  if (output == nullptr) return std::unexpected(ToolError::failed("missing command output"));
  const std::string output_file = *output;
  record["owner"] = receipt.request.new_owner.to_json();
  record["pendingTransfer"] = receipt.to_json();
  // The order of writes is the receipt, then the record with its new owner and pendingTransfer,
  // then the running report at the receipt's revision. With no receipt_file, meaning a cut-short
  // hand-over is being finished, the receipt is already stored.
  if (receipt_file != nullptr) {
    auto stored = store(*receipt_file, receipt.to_json());
    if (!stored) return stored;
  }
  auto stored = store(record_path, record);
  if (!stored) return stored;
  auto announced = report_inner(directory, receipt.request.command_id, CommandState::Running, receipt.revision,
                                false, std::nullopt, std::nullopt, output_file);
  if (!announced) return std::unexpected(announced.error());
  return {};
}

}  // namespace

ToolResult<CommandTransferResult> apply_transfer(const std::string& directory, const CommandTransferRequest& request,
                                                 bool live) {
  // The ownership lock is held for the whole transfer, including the reads and every write.
  auto guard = lock();
  auto scope = check_scope(request);
  if (!scope) return std::unexpected(scope.error());
  auto record_path = path(directory, request.command_id);
  if (!record_path) return std::unexpected(record_path.error());
  auto record = internal::read_record(directory, request.command_id);
  if (!record) return std::unexpected(record.error());
  const std::string* source = lf::string_member(*record, "sourceInvocationId");
  // The request must come from the invocation that started the command; a record with no
  // sourceInvocationId fails too.
  if (source == nullptr || *source != request.origin_invocation_id) {
    return std::unexpected(ToolError::failed("command transfer origin mismatch"));
  }
  auto receipt_file = receipt_path(directory, request);
  if (!receipt_file) return std::unexpected(receipt_file.error());

  if (lf::is_regular_file(*receipt_file)) {
    // A repeated request answers from its receipt.
    auto value = lf::read_json(*receipt_file, "invalid command transfer receipt");
    if (!value) return std::unexpected(value.error());
    auto receipt = TransferReceipt::from_json(*value);
    if (!receipt) return std::unexpected(ToolError::failed("invalid command transfer receipt"));
    // The same receipt file holding a different request is treated as a conflict, not as a replay.
    if (receipt->request != request) return std::unexpected(ToolError::failed("conflicting command transfer request"));
    if (!live || receipt->confirmed) return result(*receipt, true);
    // Unconfirmed and live: finish a hand-over that an earlier failure cut short.
    auto owner = internal::record_owner(*record);
    if (!owner) return std::unexpected(ToolError::failed("invalid command owner"));
    // If the owner is neither the expected one nor the new one, the command has moved on, so the
    // answer is the receipt's replay and nothing is written.
    if (*owner != request.expected_owner && *owner != request.new_owner) return result(*receipt, true);
    auto latest = latest_report(*record);
    if (!latest) return std::unexpected(latest.error());
    if (!still_running(*latest)) return result(*receipt, true);
    // nullptr is passed because the receipt file already exists.
    auto handed = hand_over(directory, *record_path, *record, *receipt, nullptr);
    if (!handed) return std::unexpected(handed.error());
    return result(*receipt, true);
  }

  auto latest = latest_report(*record);
  if (!latest) return std::unexpected(latest.error());
  auto transfer = internal::pending_transfer(*record);
  if (!transfer) return std::unexpected(transfer.error());
  // An unconfirmed pending transfer blocks new ones: the answer reports that transfer's expected
  // owner and previous revision.
  if (*transfer && !(*transfer)->confirmed) {
    // One transfer at a time: another one waits for the server.
    return unchanged(request, CommandTransferStatus::Pending, (*transfer)->request.expected_owner,
                     (*transfer)->previous_revision);
  }
  auto owner = internal::record_owner(*record);
  if (!owner) return std::unexpected(ToolError::failed("invalid command owner"));
  if (*owner != request.expected_owner) {
    return std::unexpected(ToolError::failed("command transfer expected owner mismatch"));
  }
  // If the runner is not live or the command is no longer running, the answer is Unknown, with the
  // current owner and revision and nothing written.
  if (!live || !still_running(*latest)) {
    return unchanged(request, CommandTransferStatus::Unknown, std::move(*owner), latest->revision);
  }
  // Prevents revision + 1 from wrapping to 0.
  if (latest->revision == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ToolError::failed("command revision exhausted"));
  }
  // With a latest revision of 7, the receipt holds 7 and 8, the running report announces 8, and
  // the answer is Pending with the expected owner at 7.
  TransferReceipt receipt{
      .request = request,
      .previous_revision = latest->revision,
      .revision = latest->revision + 1,
      .confirmed = false,
  };
  auto handed = hand_over(directory, *record_path, *record, receipt, &*receipt_file);
  if (!handed) return std::unexpected(handed.error());
  return result(receipt, false);
}

}  // namespace computer::tools::command_runner::ownership
