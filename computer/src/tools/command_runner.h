// CommandRunner: runs agents' shell commands in process groups of their own
// and keeps their ownership ledger, whose state reports the command-state
// outbox delivers.
//
// Running commands is not part of this build yet: the runner starts empty,
// has no reports to deliver, and refuses every command. Its life cycle
// (initialize at start, close at stop) is already the real one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "tools/error.h"

namespace computer::tools {

inline constexpr std::string_view kCommandToolsNotAvailable = "command tools are not available in this build yet";

class CommandRunner {
 public:
  // Reloads the commands persisted in `directory`. Blocking.
  static ToolResult<std::shared_ptr<CommandRunner>> initialize(std::string directory);

  explicit CommandRunner(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }

  // Stops every live command ("shutdown") and refuses new ones.
  void close() { closed_.store(true); }
  bool is_closed() const { return closed_.load(); }

  // State reports waiting for the server's acknowledgement, oldest first. Blocking.
  ToolResult<std::vector<protocol::CommandStateReport>> pending_reports();
  // The server acknowledged `report`: it leaves the outbox. Blocking.
  ToolResult<void> acknowledge_report(const protocol::CommandStateReport& report);

 private:
  std::string directory_;
  std::atomic<bool> closed_{false};
};

}  // namespace computer::tools
