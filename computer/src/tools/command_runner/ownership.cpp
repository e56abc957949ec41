// Owner records, state reports and their event files.
#include "tools/command_runner/ownership.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <tuple>
#include <utility>

#include "durable_file.h"
#include "log_line.h"
#include "tools/command_process.h"
#include "tools/command_runner/ledger_files.h"
#include "tools/command_runner/ownership_internal.h"
#include "utf8.h"

namespace computer::tools::command_runner::ownership {

namespace lf = ledger_files;
using protocol::CommandState;
using protocol::CommandStateReport;
using protocol::CommandTerminationReason;

namespace {

// The maximum length in bytes of each owner field; a longer field is reported as missing.
constexpr std::size_t kMaxOwnerField = 512;

// The facts that decide whether a report repeats an earlier one. Revision, event id, cursor,
// origin and output file are left out, so a report that differs only in its cursor reuses the
// earlier revision.
bool same_facts(const CommandStateReport& a, const CommandStateReport& b) {
  return a.owner == b.owner && a.state == b.state && a.tree_stopped == b.tree_stopped &&
         a.exit_code == b.exit_code && a.reason == b.reason;
}

// Revision 3 of a command gives event-<id>-3.json; `pending` and `acknowledge` both depend on
// exactly this form.
std::string event_name(std::string_view id, std::uint32_t revision) {
  return "event-" + std::string(id) + "-" + std::to_string(revision) + ".json";
}

// The report in the event file of `report`'s revision, if one reads.
std::optional<CommandStateReport> existing_event(const std::string& directory, const CommandStateReport& report) {
  // The empty message does not matter here, since any read or parse failure just yields nothing.
  auto value = lf::read_json(directory + "/" + event_name(report.command_id, report.revision), "");
  if (!value) return std::nullopt;
  auto decoded = CommandStateReport::from_json(*value);
  // Only identity fields are compared here; the caller compares the facts itself.
  if (!decoded || decoded->event_id != report.event_id || decoded->command_id != report.command_id ||
      decoded->revision != report.revision || decoded->stable_key != report.stable_key) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The file must hold exactly `report`; a repeat of the same report is fine.
ToolResult<void> publish_event(const std::string& directory, const CommandStateReport& report) {
  const std::string name = event_name(report.command_id, report.revision);
  const std::string target = directory + "/" + name;
  // Compares the whole decoded report, so any difference, including the cursor, counts as a
  // conflict.
  auto matches_existing = [&]() -> ToolResult<void> {
    auto existing = lf::read_json(target, "conflicting durable command event");
    if (!existing) return std::unexpected(existing.error());
    auto decoded = CommandStateReport::from_json(*existing);
    if (!decoded || *decoded != report) {
      return std::unexpected(ToolError::failed("conflicting durable command event"));
    }
    return {};
  };
  // An existing event file is compared rather than replaced, so an event that may already have
  // been delivered never changes.
  if (lf::is_regular_file(target)) return matches_existing();
  auto published = lf::publish_new(directory, name, report.to_json().dump());
  if (published) return {};
  // Another writer published the file between the check and the write; this succeeds only if the
  // file it left holds the same report.
  if (published.error().kind() == ErrorKind::AlreadyExists) return matches_existing();
  return std::unexpected(ToolError::from(published.error()));
}

}  // namespace

// One mutex for the whole process. `report` and `acknowledge` hold it, so their read-modify-write
// steps on an owner record never interleave within this process.
std::unique_lock<std::mutex> lock() {
  static std::mutex ledger;
  return std::unique_lock<std::mutex>(ledger);
}

// The lowest revision each state may take. Combined with previous+1 in report_inner, it keeps
// later states above earlier ones: a terminal report after running revision 1 gets max(2, 3) = 3.
std::uint32_t minimum_revision(CommandState state) {
  switch (state) {
    case CommandState::Running: return 1;
    case CommandState::StopRequested: return 2;
    case CommandState::Terminal: return 3;
    case CommandState::Unknown: return 4;
  }
  // Reached only for a value outside the listed states, which then gets Unknown's minimum.
  return 4;
}

// Both "owner_idle" and "owner_finished" map to OwnerIdle, and two spellings map to OutputQuota.
// Any other recorded text becomes Fault, and no error gives no reason.
std::optional<CommandTerminationReason> reason_for(const std::optional<std::string>& error) {
  if (!error) return std::nullopt;
  const std::string& text = *error;
  if (text == "user_requested") return CommandTerminationReason::UserRequested;
  if (text == "owner_idle" || text == "owner_finished") return CommandTerminationReason::OwnerIdle;
  if (text == "idle_reclaim") return CommandTerminationReason::IdleReclaim;
  if (text == "budget_exhausted") return CommandTerminationReason::BudgetExhausted;
  if (text == "output_quota" || text == "command output quota exceeded") return CommandTerminationReason::OutputQuota;
  if (text == "shutdown") return CommandTerminationReason::Shutdown;
  return CommandTerminationReason::Fault;
}

// Refuses an id that is not a command id before it becomes part of a path.
ToolResult<std::string> path(const std::string& directory, std::string_view id) {
  if (!command_process::is_command_id(id)) return std::unexpected(ToolError::failed("invalid command identity"));
  return directory + "/owner-" + std::string(id) + ".json";
}

// Decodes the owner and rebuilds it with exactly the four fields, so stored and compared owners
// always have the same form.
ToolResult<nlohmann::json> normalize(const nlohmann::json& owner) {
  auto decoded = protocol::CommandOwner::from_json(owner);
  if (!decoded) return std::unexpected(ToolError::failed("invalid trusted command owner schema"));
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"appId", &decoded->app_id},
      {"subjectId", &decoded->subject_id},
      {"threadId", &decoded->thread_id},
      {"agentId", &decoded->agent_id},
  };
  for (const auto& [key, value] : fields) {
    // Text that is not UTF-8 cannot be trimmed and counts as missing.
    if (!utf8::is_valid(*value) || utf8::trim(*value).empty() || value->size() > kMaxOwnerField) {
      // The error names the first failing field, checked in the order appId, subjectId, threadId,
      // agentId.
      return std::unexpected(ToolError::failed("trusted command owner missing " + std::string(key)));
    }
  }
  // nlohmann::json keeps keys sorted: agentId, appId, subjectId, threadId.
  return nlohmann::json{{"agentId", decoded->agent_id},
                        {"appId", decoded->app_id},
                        {"subjectId", decoded->subject_id},
                        {"threadId", decoded->thread_id}};
}

// Replaces `target` durably. Its parent must already be a directory, so a missing ledger directory
// is refused rather than created.
ToolResult<void> store(const std::string& target, const nlohmann::json& value) {
  const std::filesystem::path where(target);
  const std::string parent = where.parent_path().string();
  std::error_code error;
  if (parent.empty() || !std::filesystem::is_directory(parent, error)) {
    return std::unexpected(ToolError::failed("missing ledger parent"));
  }
  std::string text;
  // dump throws on a string that is not valid UTF-8; that exception becomes an error result here.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::failed(e.what()));
  }
  auto written = durable_file::write(parent, where.filename().string(), text, /*replace=*/true);
  if (!written) return std::unexpected(ToolError::from(written.error()));
  return {};
}

// Writes a command's owner record once, before the command is spawned. The record holds the
// normalized owner, both paths, the preview size and the source invocation, which is stored as
// null when there is none.
ToolResult<void> persist(const std::string& directory, std::string_view id, const nlohmann::json& owner,
                         std::string_view output_file, std::string_view cwd, std::uint64_t preview_bytes,
                         const std::optional<std::string>& source_invocation_id) {
  auto target = path(directory, id);
  if (!target) return std::unexpected(target.error());
  auto normalized = normalize(owner);
  if (!normalized) return std::unexpected(normalized.error());
  // JSON holds text only; a path that is not UTF-8 would be recorded changed.
  if (!utf8::is_valid(output_file) || !utf8::is_valid(cwd)) {
    return std::unexpected(ToolError::failed("command paths must be valid UTF-8"));
  }
  nlohmann::json record{
      {"cwd", std::string(cwd)},
      {"outputFile", std::string(output_file)},
      {"owner", std::move(*normalized)},
      {"previewBytes", preview_bytes},
      {"sourceInvocationId", source_invocation_id ? nlohmann::json(*source_invocation_id) : nlohmann::json(nullptr)},
  };
  std::string text;
  try {
    text = record.dump();
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::failed(e.what()));
  }
  // Published whole through a temporary, so a crash never leaves a partial
  // record, and never over an existing one.
  auto written = lf::publish_new(directory, "owner-" + std::string(id) + ".json", text);
  // An existing record gives AlreadyExists here, so the same id can never be given a second owner
  // record.
  if (!written) return std::unexpected(ToolError::from(written.error()));
  return {};
}

// Admits the recorded owner, and also the expected owner of a transfer that is not yet confirmed.
// A pending transfer that cannot be read is passed over, and the recorded owner alone decides.
ToolResult<void> check(const std::string& directory, std::string_view id, const nlohmann::json& owner) {
  auto record = internal::read_record(directory, id);
  if (!record) return std::unexpected(record.error());
  auto normalized = normalize(owner);
  if (!normalized) return std::unexpected(normalized.error());
  auto caller = protocol::CommandOwner::from_json(*normalized);
  if (auto transfer = internal::pending_transfer(*record); transfer && *transfer && !(*transfer)->confirmed &&
                                                            (*transfer)->request.expected_owner == *caller) {
    return {};
  }
  auto current = internal::record_owner(*record);
  if (current && *current == *caller) return {};
  return std::unexpected(ToolError::failed("command owner mismatch"));
}

// Normalizes the owner once, then checks every owner-<id>.json file. Records that cannot be read,
// and records of other owners, are left out without an error.
ToolResult<std::vector<std::string>> list(const std::string& directory, const nlohmann::json& owner) {
  auto normalized = normalize(owner);
  if (!normalized) return std::unexpected(normalized.error());
  auto names = lf::regular_files(directory);
  if (!names) return std::unexpected(ToolError::from(names.error()));
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    if (!name.starts_with("owner-") || !name.ends_with(".json")) continue;
    // Removes the 6-character "owner-" prefix and the 5-character ".json" suffix, so
    // owner-<id>.json gives <id>.
    std::string id = name.substr(6, name.size() - 6 - 5);
    if (check(directory, id, *normalized)) ids.push_back(std::move(id));
  }
  // Sorted so that callers get the ids in ascending order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Builds the command's next state report from its owner record, publishes the report's event file,
// and only then stores it as the record's latestReport. `report` holds the ledger lock around
// this.
ToolResult<CommandStateReport> report_inner(const std::string& directory, std::string_view id, CommandState state,
                                            std::uint32_t minimum, bool tree_stopped,
                                            std::optional<std::int32_t> exit_code,
                                            const std::optional<std::string>& error, std::string_view output_file) {
  auto record_path = path(directory, id);
  if (!record_path) return std::unexpected(record_path.error());
  auto record = internal::read_record(directory, id);
  if (!record) return std::unexpected(record.error());
  // A report needs a non-blank source invocation to name as its origin, so a record without one
  // cannot report.
  const std::string* source = lf::string_member(*record, "sourceInvocationId");
  if (source == nullptr || !utf8::is_valid(*source) || utf8::trim(*source).empty()) {
    return std::unexpected(ToolError::failed("trusted command source invocation is missing"));
  }
  auto owner = internal::record_owner(*record);
  if (!owner) return std::unexpected(ToolError::failed("invalid command owner"));

  CommandStateReport made;
  made.command_id = std::string(id);
  made.origin_invocation_id = *source;
  made.owner = std::move(*owner);
  made.state = state;
  made.tree_stopped = tree_stopped;
  made.exit_code = exit_code;
  made.reason = reason_for(error);
  made.output_file = std::string(output_file);

  std::optional<CommandStateReport> previous;
  // latestReport is missing before the first report; if one is present but cannot be decoded,
  // reporting stops.
  if (auto latest = record->find("latestReport"); latest != record->end()) {
    auto decoded = CommandStateReport::from_json(*latest);
    if (!decoded) return std::unexpected(ToolError::failed("invalid persisted command report"));
    previous = std::move(*decoded);
  }
  if (previous && same_facts(*previous, made)) {
    // The same facts keep their revision: a repeat (or a recovery after a
    // restart) only re-creates a missing event file.
    made = *previous;
  } else {
    // After a running report at revision 1, a stop with minimum 2 gets 2, and a later report with
    // different facts in the same state gets 3.
    std::uint32_t revision = minimum;
    if (previous) {
      // Stops the +1 from wrapping to 0, which would break the revision order.
      if (previous->revision == std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ToolError::failed("command revision exhausted"));
      }
      revision = std::max(previous->revision + 1, minimum);
    }
    made.revision = revision;
    // The event id and the stable key are both <id>:<revision>; `acknowledge` checks for this
    // form.
    made.event_id = made.command_id + ":" + std::to_string(revision);
    made.stable_key = made.event_id;
    // The cursor is the output file's size at the moment of reporting, or "0" when it cannot be
    // read.
    made.cursor = lf::size_text(made.output_file);
    // An event file of this revision that the record does not name was left
    // by an attempt whose record store failed, and may have been delivered
    // already. Stating the same facts, it is this report: adopt it rather
    // than refuse every later report over a cursor that moved since.
    if (auto orphan = existing_event(directory, made); orphan && same_facts(*orphan, made) &&
                                                       orphan->origin_invocation_id == made.origin_invocation_id &&
                                                       orphan->output_file == made.output_file) {
      // The orphan's cursor is kept too, so the file published next matches it exactly.
      made = std::move(*orphan);
    }
  }
  // The event file first: the record never names a report the outbox lacks.
  auto published = publish_event(directory, made);
  if (!published) return std::unexpected(published.error());
  (*record)["latestReport"] = made.to_json();
  auto stored = store(*record_path, *record);
  if (!stored) return std::unexpected(stored.error());
  return made;
}

ToolResult<void> report(const std::string& directory, std::string_view id, CommandState state,
                        std::uint32_t minimum, bool tree_stopped, std::optional<std::int32_t> exit_code,
                        const std::optional<std::string>& error, std::string_view output_file) {
  // Serializes this with other reports and with acknowledgements in the same process.
  auto guard = lock();
  auto made = report_inner(directory, id, state, minimum, tree_stopped, exit_code, error, output_file);
  if (!made) return std::unexpected(made.error());
  return {};
}

// Lists every event file without taking the ledger lock. Unreadable or misnamed files are moved
// aside to .corrupt so they are not read again, and the rest come back ordered by command id and
// then revision.
ToolResult<std::vector<CommandStateReport>> pending(const std::string& directory) {
  auto names = lf::regular_files(directory);
  if (!names) return std::unexpected(ToolError::from(names.error()));
  std::vector<CommandStateReport> reports;
  for (const std::string& name : *names) {
    if (!name.starts_with("event-") || !name.ends_with(".json")) continue;
    const std::string file = directory + "/" + name;
    auto value = lf::read_json(file, "invalid command outbox event");
    // A read failure and a decode failure both turn into a message for the log line below.
    protocol::Decoded<CommandStateReport> decoded =
        value ? CommandStateReport::from_json(*value) : std::unexpected(value.error().message);
    // A report under another name could never be retired by its acknowledgement.
    if (decoded && name != event_name(decoded->command_id, decoded->revision)) {
      decoded = std::unexpected("event file name does not match its report");
    }
    if (!decoded) {
      const std::string aside = file + ".corrupt";
      // If the move fails, the whole listing fails instead of leaving a bad file in the outbox
      // with no notice.
      if (std::rename(file.c_str(), aside.c_str()) != 0) {
        return std::unexpected(ToolError::failed("invalid command outbox event"));
      }
      log_line("computer moved an unreadable command event aside to " + aside + ": " + decoded.error());
      continue;
    }
    reports.push_back(std::move(*decoded));
  }
  // Orders reports by command id, then by revision, so each command's reports come out oldest
  // first.
  std::sort(reports.begin(), reports.end(), [](const CommandStateReport& a, const CommandStateReport& b) {
    return std::tie(a.command_id, a.revision) < std::tie(b.command_id, b.revision);
  });
  return reports;
}

// Retires one delivered report. It may first confirm a pending transfer, then it removes the event
// file. A file that is already gone counts as removed, so a repeated acknowledgement succeeds.
ToolResult<void> acknowledge(const std::string& directory, const CommandStateReport& report) {
  auto guard = lock();
  // The event id must have the form report_inner gives it: revision 3 must come with "<id>:3".
  if (report.event_id != report.command_id + ":" + std::to_string(report.revision)) {
    return std::unexpected(ToolError::failed("invalid command event identity"));
  }
  auto record_path = path(directory, report.command_id);
  if (!record_path) return std::unexpected(record_path.error());
  auto record = internal::read_record(directory, report.command_id);
  if (!record) return std::unexpected(record.error());
  auto transfer = internal::pending_transfer(*record);
  // Unlike `check`, an acknowledgement fails when the pending transfer cannot be read.
  if (!transfer) return std::unexpected(transfer.error());
  if (*transfer && !(*transfer)->confirmed) {
    TransferReceipt receipt = **transfer;
    // The report that announced the new owner, or a later one of the same
    // owner, tells that the server knows of the transfer.
    if (report.origin_invocation_id == receipt.request.origin_invocation_id &&
        report.owner == receipt.request.new_owner && report.revision >= receipt.revision) {
      receipt.confirmed = true;
      // The receipt keeps the acknowledged revision, which can be later than the one that
      // announced the transfer.
      receipt.revision = report.revision;
      (*record)["pendingTransfer"] = receipt.to_json();
      auto receipt_file = receipt_path(directory, receipt.request);
      if (!receipt_file) return std::unexpected(receipt_file.error());
      // The receipt file is stored before the record; both replace what they held before.
      auto stored = store(*receipt_file, receipt.to_json());
      if (!stored) return std::unexpected(stored.error());
      stored = store(*record_path, *record);
      if (!stored) return std::unexpected(stored.error());
    }
  }
  // Not flushed: an event file that comes back after a power cut is only
  // delivered again, which the server recognises by its stable key.
  const std::string event = directory + "/" + event_name(report.command_id, report.revision);
  if (::unlink(event.c_str()) != 0 && errno != ENOENT) return std::unexpected(ToolError::last_os_error());
  return {};
}

// Marks a command's end as durable and reported by publishing a committed-command file. The call
// is idempotent: a marker that already exists counts as success.
ToolResult<void> commit(const std::string& directory, std::string_view id) {
  if (!command_process::is_command_id(id)) return std::unexpected(ToolError::failed("invalid command identity"));
  const std::string name = "committed-command-" + std::string(id) + ".json";
  // The marker is already there, so nothing is written.
  if (lf::is_regular_file(directory + "/" + name)) return {};
  auto published = lf::publish_new(directory, name, kCommitMarker);
  if (published) return {};
  // Published meanwhile by someone else: the marker is there either way.
  if (published.error().kind() == ErrorKind::AlreadyExists && lf::is_regular_file(directory + "/" + name)) return {};
  return std::unexpected(ToolError::from(published.error()));
}

}  // namespace computer::tools::command_runner::ownership
