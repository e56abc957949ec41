// The command tools of agents (command, collect, stop) and the server's
// command requests (stop one, stop an owner's, transfer).
//
// Not part of this build yet: each answers with the ToolError
// kCommandToolsNotAvailable. The signatures are the ones the dispatch uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "tools/command_runner.h"
#include "tools/computer_tools.h"
#include "tools/error.h"
#include "tools/payload.h"

namespace computer::tools::command_tools {

// computer.Directory.command, computer.Command.collect and computer.Command.stop.
boost::asio::awaitable<ToolResult<nlohmann::json>> collect_command(std::shared_ptr<ComputerTools> tools,
                                                                   std::shared_ptr<CommandRunner> runner,
                                                                   ToolExecutionPayload payload,
                                                                   std::string working_directory);

boost::asio::awaitable<ToolResult<protocol::CommandStopResult>> stop_command(std::shared_ptr<CommandRunner> runner,
                                                                             protocol::CommandStopRequest request);

boost::asio::awaitable<ToolResult<std::vector<protocol::CommandStopResult>>> stop_command_owner(
    std::shared_ptr<CommandRunner> runner, protocol::CommandStopOwnerRequest request);

boost::asio::awaitable<ToolResult<protocol::CommandTransferResult>> transfer_command(
    std::shared_ptr<CommandRunner> runner, protocol::CommandTransferRequest request);

}  // namespace computer::tools::command_tools
