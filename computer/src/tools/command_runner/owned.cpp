// The runner's operations on owned commands: owner checks, stops, transfers
// and the state reports waiting for the server. Owner checks, stops and
// transfers run under the ownership lock, one at a time and never during a
// start; the ledger files themselves are read and written on the blocking pool.
#include <utility>

#include "blocking.h"
#include "tools/command_runner.h"
#include "tools/command_runner/ownership.h"

namespace computer::tools {

namespace asio = boost::asio;
namespace ownership = command_runner::ownership;

namespace {

// How long a stop waits for the killed command to end before it answers with the output.
constexpr std::uint64_t kStopWaitSeconds = 5;

}  // namespace

asio::awaitable<ToolResult<void>> CommandRunner::check_owner(std::string id, nlohmann::json owner) {
  // The permit is held until the blocking check returns, so no stop or transfer can change the
  // owner record during the check.
  auto permit = co_await ownership_lock_.acquire();
  // Captures copies, so the task on the blocking pool owns its directory, id and owner.
  auto check = [directory = directory_, id = std::move(id), owner = std::move(owner)] {
    return ownership::check(directory, id, owner);
  };
  co_return co_await blocking::run(check);
}

asio::awaitable<ToolResult<CommandUpdate>> CommandRunner::stop_owned(std::string id, nlohmann::json owner,
                                                                     std::string reason) {
  auto permit = co_await ownership_lock_.acquire();
  // The permit stays in scope for the whole stop, so the check, the report, the kill and the
  // collect all run under the ownership lock.
  auto stopping = stop_locked(std::move(id), std::move(owner), std::move(reason));
  co_return co_await std::move(stopping);
}

asio::awaitable<ToolResult<CommandUpdate>> CommandRunner::stop_locked(std::string id, nlohmann::json owner,
                                                                      std::string reason) {
  // Captures copies because `id` and `owner` are still needed by the find and the collect below.
  auto check = [directory = directory_, id, owner] { return ownership::check(directory, id, owner); };
  auto checked = co_await blocking::run(check);
  if (!checked) co_return std::unexpected(checked.error());
  auto finding = find(id);
  ToolResult<Command> found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  const std::shared_ptr<command_process::CommandState> state = found->state;

  // A command that has already finished is neither reported nor killed again; it is only
  // collected.
  if (!state->completion()->finished()) {
    // The reason is set before the kill so the command's end records it as its error.
    state->set_error(reason);
    auto output_file = state->output_file();
    // If the output path is unavailable, the stop returns before anything is reported or killed.
    if (!output_file) co_return std::unexpected(output_file.error());
    if (state->owned()) {
      // The stop is announced before the group is killed; when it cannot be
      // recorded, nothing is killed.
      auto report = [directory = directory_, id, reason, path = std::move(*output_file)] {
        // Reported with the tree not yet stopped and no exit code. Its minimum revision of 2
        // places it after the running report, which has revision 1.
        return ownership::report(directory, id, protocol::CommandState::StopRequested,
                                 ownership::minimum_revision(protocol::CommandState::StopRequested), false,
                                 std::nullopt, reason, path);
      };
      auto reported = co_await blocking::run(report);
      if (!reported) co_return std::unexpected(reported.error());
    }
    state->terminate();
  }
  // Collects from cursor 0 with no receiver check and waits up to 5 seconds; the answer still
  // shows the command running if its group has not ended by then.
  auto collecting = collect(std::move(id), kStopWaitSeconds, 0, std::nullopt, std::nullopt);
  co_return co_await std::move(collecting);
}

asio::awaitable<ToolResult<protocol::CommandTransferResult>> CommandRunner::transfer(
    protocol::CommandTransferRequest request) {
  auto permit = co_await ownership_lock_.acquire();
  // Stays false when the runner is closed or the command cannot be found, and the transfer is then
  // applied to a command that is not live.
  bool live = false;
  if (!closed_.load()) {
    auto finding = find(request.command_id);
    ToolResult<Command> found = co_await std::move(finding);
    if (found) {
      const auto& completion = found->state->completion();
      // A command counts as live only while its end is neither reached nor unknown, so a command
      // rebuilt from a finished record is not live.
      live = !completion->finished() && !completion->unknown();
    }
  }
  auto apply = [directory = directory_, request = std::move(request), live] {
    return ownership::apply_transfer(directory, request, live);
  };
  co_return co_await blocking::run(apply);
}

// Takes no ownership lock, so the listing reads the owner records as they stand at that moment.
asio::awaitable<ToolResult<std::vector<std::string>>> CommandRunner::owner_commands(nlohmann::json owner) {
  auto list = [directory = directory_, owner = std::move(owner)] { return ownership::list(directory, owner); };
  co_return co_await blocking::run(list);
}

// Runs on the caller's thread and reads the ledger directory synchronously.
ToolResult<std::vector<protocol::CommandStateReport>> CommandRunner::pending_reports() {
  return ownership::pending(directory_);
}

// Runs on the caller's thread and takes the ledger lock inside `ownership::acknowledge`.
ToolResult<void> CommandRunner::acknowledge_report(const protocol::CommandStateReport& report) {
  return ownership::acknowledge(directory_, report);
}

}  // namespace computer::tools
