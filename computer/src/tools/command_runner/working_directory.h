// Where a command under a scope may start: in an allowed folder.
#pragma once

#include <string>

#include "scope/scope.h"
#include "tools/error.h"

namespace computer::tools::command_runner {

// "outside the allowed folders: " and the folders' paths joined by ", ".
ToolError outside_allowed_folders(const scope::Scope& scope);

// `cwd` with every link resolved, when that lies beneath (or is) an allowed
// folder of `scope`, itself resolved; else the outside error. A `cwd` that
// cannot be resolved gives its system error only when its deepest existing
// ancestor resolves beneath an allowed folder, so that the error never
// tells whether something outside exists. Blocking.
ToolResult<std::string> allowed_working_directory(const scope::Scope& scope, const std::string& cwd);

}  // namespace computer::tools::command_runner
