// The activity journal's lines of a command: its start and its end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "activity/journal.h"
#include "tools/command_process.h"
#include "tools/error.h"

namespace computer::tools::command_runner {

// Records the start of command `id` in `cwd`, started by `invocation`.
// Nothing without a journal.
void journal_start(const std::shared_ptr<activity::Journal>& journal, const std::string& id, const std::string& cwd,
                   const std::optional<std::string>& invocation);

// Records the end of `ended`: its exit code (none when the shell did not
// exit by itself), the reason it was ended, the time since `started`, and
// the error of making the end durable, if any.
void journal_end(const std::shared_ptr<activity::Journal>& journal, const command_process::CommandState& ended,
                 std::optional<int> exit_code, std::chrono::steady_clock::time_point started,
                 const std::optional<std::string>& invocation, const ToolResult<void>& recorded);

}  // namespace computer::tools::command_runner
