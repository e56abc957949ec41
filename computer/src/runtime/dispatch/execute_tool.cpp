// The task of one tool invocation: begin in the ledger, check the receiver,
// run the tool, settle, signal the settlement outbox.
#include "runtime/dispatch/tasks.h"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "blocking.h"
#include "files.h"
#include "log_line.h"
#include "tools/agents.h"
#include "tools/command_tools.h"
#include "tools/computer_tools.h"
#include "tools/file_execution.h"

namespace computer::runtime::dispatch {

namespace {

using nlohmann::json;
using tools::ToolError;
using tools::ToolExecutionPayload;
using tools::ToolResult;
namespace tool_names = tools::tool_names;

// The member `key` of an object, or null when it has none.
const json& member(const json& object, std::string_view key) {
  static const json kAbsent;
  auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

// The member `key` when it is a string.
const std::string* string_member(const json& object, std::string_view key) {
  const json& value = member(object, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::unexpected<ToolError> failure(std::string message) { return std::unexpected(ToolError::failed(std::move(message))); }

bool is_file_tool(std::string_view name) {
  return name == tool_names::kReadFile || name == tool_names::kWriteFile || name == tool_names::kApplyPatch;
}

bool is_agents_tool(std::string_view name) {
  return name == tool_names::kAgentsRead || name == tool_names::kAgentsDiscover;
}

// Runs the tool the payload names, in the checked receiver's directory.
boost::asio::awaitable<ToolResult<json>> run_tool(DispatchContext context,
                                                   std::shared_ptr<const ToolExecutionPayload> payload) {
  ToolResult<CheckedCall> checked = check_receiver(*payload, context.computer_id);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string& name = payload->tool_name;
  if (tool_names::is_command_tool(name)) {
    auto collecting = tools::command_tools::collect_command(context.tools, context.runner, *payload,
                                                            checked->working_directory);
    co_return co_await std::move(collecting);
  }
  if (is_file_tool(name)) {
    auto job = [name, call = std::move(*checked)] {
      return tools::file_execution::execute_file(name, call.args, call.working_directory);
    };
    co_return co_await blocking::run(job);
  }
  if (is_agents_tool(name)) {
    auto job = [name, call = std::move(*checked)] {
      return tools::agents::execute(name, call.args, call.working_directory);
    };
    co_return co_await blocking::run(job);
  }
  // Parsing refuses every other name at admission; kept as a plain failure.
  co_return failure("unknown tool: " + name);
}

}  // namespace

ToolResult<CheckedCall> check_receiver(const ToolExecutionPayload& payload, std::string_view computer_id) {
  auto arguments = tools::payload::record(payload.arguments, "arguments");
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  auto receiver = tools::payload::record(member(**arguments, "self"), "receiver");
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  auto state = tools::payload::record(member(**receiver, "state"), "receiver state");
  if (!state) return std::unexpected(std::move(state.error()));
  auto args = tools::payload::record(member(**arguments, "args"), "args");
  if (!args) return std::unexpected(std::move(args.error()));

  // "computer.Directory.read_file" is a method read_file of the receiver type
  // "computer.Directory".
  std::string_view name = payload.tool_name;
  std::string_view receiver_type = name.substr(0, std::min(name.rfind('.'), name.size()));
  const std::string* type = string_member(**receiver, "type");
  if (!type || *type != receiver_type) return failure("receiver type must be " + std::string(receiver_type));

  const std::string* bound_computer = string_member(**state, "computerId");
  if (!bound_computer || *bound_computer != computer_id) return failure("receiver computer binding mismatch");

  const std::string* path = string_member(**state, "path");
  if (!path || !path->starts_with('/')) return failure("receiver path must be absolute");
  if (auto valid = files::validate_local_path(*path, true); !valid) return failure(valid.error().message());

  if (const std::string* target = string_member(**args, "path")) {
    if (auto valid = files::validate_local_path(*target, false); !valid) return failure(valid.error().message());
  }
  return CheckedCall{**args, *path};
}

boost::asio::awaitable<void> execute_tool(DispatchContext context, ToolExecutionPayload payload, bool stopping) {
  auto shared = std::make_shared<const ToolExecutionPayload>(std::move(payload));
  std::shared_ptr<tools::ComputerTools> facade = context.tools;

  std::optional<ToolError> error;
  auto begin = [facade, shared] { return facade->begin(*shared); };
  ToolResult<tools::InvocationAction> action = co_await blocking::run(begin);
  if (!action) {
    error = std::move(action.error());
  } else if (std::holds_alternative<tools::action::Execute>(*action)) {
    // Running, Interrupted and Settle need nothing more here: a Settle's
    // settlement is already pending in the ledger.
    json outcome;
    if (stopping) {
      outcome = tools::error::uncertain_outcome(std::string(kStoppedBeforeExecution));
    } else {
      auto running = run_tool(context, shared);
      ToolResult<json> result = co_await std::move(running);
      outcome = result ? tools::error::completed_outcome(std::move(*result)) : tools::error::failed_outcome(result.error());
    }
    auto settle = [facade, shared, outcome = std::move(outcome)]() mutable {
      return facade->settle(*shared, std::move(outcome));
    };
    ToolResult<json> settled = co_await blocking::run(settle);
    if (!settled) error = std::move(settled.error());
  }
  if (error) log_line("computer invocation " + shared->invocation_id + " failed: " + error->text());
  // Always, so that the settlement outbox looks at the ledger again.
  context.settlement_signal->notify_one();
}

}  // namespace computer::runtime::dispatch
