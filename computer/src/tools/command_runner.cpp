/*
 * Builds a runner over a directory with nothing recovered from it. It has no state reports
 * pending, and it accepts any acknowledgement without doing anything.
 */
#include "tools/command_runner.h"

namespace computer::tools {

ToolResult<std::shared_ptr<CommandRunner>> CommandRunner::initialize(std::string directory) {
  return std::make_shared<CommandRunner>(std::move(directory));
}

ToolResult<std::vector<protocol::CommandStateReport>> CommandRunner::pending_reports() {
  return std::vector<protocol::CommandStateReport>{};
}

ToolResult<void> CommandRunner::acknowledge_report(const protocol::CommandStateReport& /*report*/) { return {}; }

}  // namespace computer::tools
