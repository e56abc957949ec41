/*
 * Builds activity journal entries for tool invocations and for management or command requests,
 * then appends them, returning at once when no journal is given. Both functions fill time, kind,
 * name, id and duration in the same way. A tool's directory comes from its arguments and a
 * request's from its caller, and paths are added only when that directory is absolute.
 */
#include "runtime/dispatch/activity_lines.h"

#include <utility>

#include "activity/named_paths.h"
#include "timestamp.h"

namespace computer::runtime::dispatch {

namespace {

using nlohmann::json;

// Returns a shared null when the value is not an object or lacks the key, so lookups can be
// chained without checks at each level.
const json& member(const json& object, std::string_view key) {
  static const json kAbsent;
  if (!object.is_object()) return kAbsent;
  auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

}  // namespace

void journal_tool(const std::shared_ptr<activity::Journal>& journal, const tools::ToolExecutionPayload& payload,
                  std::string status, std::optional<std::string> error_code, std::chrono::milliseconds elapsed) {
  if (!journal) return;
  activity::Entry entry;
  entry.time = timestamp::now_iso8601();
  entry.kind = activity::kinds::kTool;
  entry.name = payload.tool_name;
  entry.id = payload.invocation_id;
  // Read leniently: a call whose receiver was refused is recorded too, with
  // whatever it named.
  const json& state = member(member(member(payload.arguments, "self"), "state"), "path");
  if (state.is_string()) entry.cwd = state.get<std::string>();
  // An absent or non-string path leaves cwd empty, which fails this test and skips path
  // extraction.
  if (entry.cwd.starts_with('/')) {
    activity::add_tool_paths(entry, payload.tool_name, member(payload.arguments, "args"), entry.cwd);
  }
  entry.status = std::move(status);
  entry.error_code = std::move(error_code);
  entry.duration_ms = elapsed.count();
  journal->append(entry);
}

void journal_request(const std::shared_ptr<activity::Journal>& journal, const std::string& request_id,
                     std::string_view operation, std::string_view working_directory, const json& params,
                     const json& outcome, std::chrono::milliseconds elapsed) {
  if (!journal) return;
  activity::Entry entry;
  entry.time = timestamp::now_iso8601();
  entry.kind = activity::kinds::kManagement;
  entry.name = operation;
  entry.id = request_id;
  entry.cwd = working_directory;
  if (entry.cwd.starts_with('/')) activity::add_management_paths(entry, params, entry.cwd);
  const json& status = member(outcome, "status");
  // A missing or non-string status is recorded as an empty string, and the error code stays unset
  // unless present as a string.
  entry.status = status.is_string() ? status.get<std::string>() : "";
  const json& code = member(member(outcome, "error"), "code");
  if (code.is_string()) entry.error_code = code.get<std::string>();
  entry.duration_ms = elapsed.count();
  journal->append(entry);
}

}  // namespace computer::runtime::dispatch
