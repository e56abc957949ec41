#include "tools/command_tools.h"

namespace computer::tools::command_tools {

namespace {
ToolError not_available() { return ToolError::failed(std::string(kCommandToolsNotAvailable)); }
}  // namespace

boost::asio::awaitable<ToolResult<nlohmann::json>> collect_command(std::shared_ptr<ComputerTools> /*tools*/,
                                                                   std::shared_ptr<CommandRunner> /*runner*/,
                                                                   ToolExecutionPayload /*payload*/,
                                                                   std::string /*working_directory*/) {
  co_return std::unexpected(not_available());
}

boost::asio::awaitable<ToolResult<protocol::CommandStopResult>> stop_command(
    std::shared_ptr<CommandRunner> /*runner*/, protocol::CommandStopRequest /*request*/) {
  co_return std::unexpected(not_available());
}

boost::asio::awaitable<ToolResult<std::vector<protocol::CommandStopResult>>> stop_command_owner(
    std::shared_ptr<CommandRunner> /*runner*/, protocol::CommandStopOwnerRequest /*request*/) {
  co_return std::unexpected(not_available());
}

boost::asio::awaitable<ToolResult<protocol::CommandTransferResult>> transfer_command(
    std::shared_ptr<CommandRunner> /*runner*/, protocol::CommandTransferRequest /*request*/) {
  co_return std::unexpected(not_available());
}

}  // namespace computer::tools::command_tools
