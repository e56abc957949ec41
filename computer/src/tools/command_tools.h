// The command tools of agents (command, collect, stop) and the server's
// command requests (stop one, stop an owner's, transfer).
//
// Every tool call carries a trusted owner that must speak for the
// invocation; a caller acts only on the commands it owns.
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

// computer.Directory.command, computer.Command.collect and computer.Command.stop,
// working in `working_directory` (the checked receiver path). The command
// answers {value: state}; collect and stop answer {value: collected, state}.
boost::asio::awaitable<ToolResult<nlohmann::json>> collect_command(std::shared_ptr<ComputerTools> tools,
                                                                   std::shared_ptr<CommandRunner> runner,
                                                                   ToolExecutionPayload payload,
                                                                   std::string working_directory);

// The server's stop of one command: already_finished, stopped, pending (still
// running 5 seconds after the kill) or unknown (no durable end).
boost::asio::awaitable<ToolResult<protocol::CommandStopResult>> stop_command(std::shared_ptr<CommandRunner> runner,
                                                                             protocol::CommandStopRequest request);

// The stop of every command the request's owner may act on.
boost::asio::awaitable<ToolResult<std::vector<protocol::CommandStopResult>>> stop_command_owner(
    std::shared_ptr<CommandRunner> runner, protocol::CommandStopOwnerRequest request);

boost::asio::awaitable<ToolResult<protocol::CommandTransferResult>> transfer_command(
    std::shared_ptr<CommandRunner> runner, protocol::CommandTransferRequest request);

}  // namespace computer::tools::command_tools
