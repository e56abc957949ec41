// The task of one tool invocation: begin in the ledger, check the receiver,
// run the tool, settle, signal the settlement outbox.
#include "runtime/dispatch/tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "blocking.h"
#include "files.h"
#include "log_line.h"
#include "runtime/dispatch/activity_lines.h"
#include "tools/agents.h"
#include "tools/command_tools.h"
#include "tools/computer_tools.h"
#include "tools/file_execution.h"

namespace computer::runtime::dispatch {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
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

constexpr std::chrono::milliseconds kFirstBeginRetry{1'000};
constexpr std::chrono::milliseconds kLongestBeginRetry{30'000};

// Waits `delay`; true when the dispatch was stopped first.
boost::asio::awaitable<bool> pause_unless_stopped(Subscription shutdown, std::chrono::milliseconds delay) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, delay);
  auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto stopping = shutdown.requested();
  auto race = std::move(waiting) || std::move(stopping);
  auto first = co_await std::move(race);
  co_return first.index() == 1;
}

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
    // The management dispatcher carries the running Computer's scope; file
    // tools and management are confined alike.
    auto job = [name, call = std::move(*checked), scope = context.management->scope()] {
      return tools::file_execution::execute_file(name, call.args, call.working_directory, *scope);
    };
    co_return co_await blocking::run(job);
  }
  if (is_agents_tool(name)) {
    auto job = [name, call = std::move(*checked), scope = context.management->scope()] {
      return tools::agents::execute(name, call.args, call.working_directory, *scope);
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
  // A job is moved into the pool when it runs, so every attempt gets its own.
  auto begin_job = [facade, shared] { return [facade, shared] { return facade->begin(*shared); }; };
  auto begin = begin_job();
  ToolResult<tools::InvocationAction> action = co_await blocking::run_ledger(begin);
  // A receipt that cannot be written (a full disk) keeps the invocation
  // waiting, not lost: begin again after a back-off until it is written or
  // the Computer stops (the server then delivers it again after the start).
  auto delay = kFirstBeginRetry;
  while (action && std::holds_alternative<tools::action::Retry>(*action) && !stopping) {
    if (delay == kFirstBeginRetry) {
      log_line("computer could not record invocation " + shared->invocation_id + ", retrying: " +
               std::get<tools::action::Retry>(*action).error.text());
    }
    auto pause = pause_unless_stopped(context.shutdown, delay);
    bool stopped = co_await std::move(pause);
    if (stopped) break;
    delay = std::min(delay * 2, kLongestBeginRetry);
    auto again = begin_job();
    action = co_await blocking::run_ledger(again);
  }
  if (!action) {
    error = std::move(action.error());
  } else if (std::holds_alternative<tools::action::Execute>(*action)) {
    // Running, Interrupted and Settle need nothing more here: a Settle's
    // settlement is already pending in the ledger.
    json outcome;
    std::optional<std::string> error_code;
    const auto started = std::chrono::steady_clock::now();
    if (stopping) {
      outcome = tools::error::uncertain_outcome(std::string(kStoppedBeforeExecution));
    } else {
      auto running = run_tool(context, shared);
      ToolResult<json> result = co_await std::move(running);
      if (!result) error_code = result.error().code;
      outcome = result ? tools::error::completed_outcome(std::move(*result)) : tools::error::failed_outcome(result.error());
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The journal's line is written on the pool with the settlement.
    auto settle = [facade, shared, outcome = std::move(outcome), journal = context.journal,
                   error_code = std::move(error_code), elapsed]() mutable {
      journal_tool(journal, *shared, outcome.value("status", ""), std::move(error_code), elapsed);
      return facade->settle(*shared, std::move(outcome));
    };
    ToolResult<json> settled = co_await blocking::run_ledger(settle);
    if (!settled) error = std::move(settled.error());
  }
  if (error) log_line("computer invocation " + shared->invocation_id + " failed: " + error->text());
  // Always, so that the settlement outbox looks at the ledger again.
  context.settlement_signal->notify_one();
}

}  // namespace computer::runtime::dispatch
