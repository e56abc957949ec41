/*
 * Writes a command's start and end lines to the activity journal. Both lines are command-kind
 * entries stamped with the current time, the command's name, id, working directory and starting
 * invocation. The end line adds the terminal state, exit code, reason, duration and the code of
 * any error in making the end durable. Both functions do nothing when there is no journal.
 */
#include "tools/command_runner/activity.h"

#include "protocol.h"
#include "timestamp.h"

namespace computer::tools::command_runner {

namespace {

// Sets only the fields the start and end lines share; the status and the end-only fields are left
// for the callers to fill.
activity::Entry command_entry(std::string_view name, const std::string& id, const std::string& cwd,
                              const std::optional<std::string>& invocation) {
  activity::Entry entry;
  entry.time = timestamp::now_iso8601();
  entry.kind = activity::kinds::kCommand;
  entry.name = name;
  entry.id = id;
  entry.cwd = cwd;
  entry.invocation = invocation;
  return entry;
}

}  // namespace

void journal_start(const std::shared_ptr<activity::Journal>& journal, const std::string& id, const std::string& cwd,
                   const std::optional<std::string>& invocation) {
  if (!journal) return;
  activity::Entry entry = command_entry("start", id, cwd, invocation);
  entry.status = protocol::to_string(protocol::CommandState::Running);
  journal->append(entry);
}

void journal_end(const std::shared_ptr<activity::Journal>& journal, const command_process::CommandState& ended,
                 std::optional<int> exit_code, std::chrono::steady_clock::time_point started,
                 const std::optional<std::string>& invocation, const ToolResult<void>& recorded) {
  if (!journal) return;
  activity::Entry entry = command_entry("end", ended.id(), ended.cwd(), invocation);
  entry.status = protocol::to_string(protocol::CommandState::Terminal);
  entry.exit_code = exit_code;
  entry.reason = ended.error();
  // Measured on the steady clock so clock adjustments do not distort it; a command started 1.5
  // seconds earlier gives 1500.
  entry.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The error code is set only when the end could not be recorded; a successful record leaves the
  // field empty.
  if (!recorded) entry.error_code = recorded.error().code;
  journal->append(entry);
}

}  // namespace computer::tools::command_runner
