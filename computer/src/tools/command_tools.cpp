/*
 * Carries out the agent command tools and the server's command requests over a shared
 * CommandRunner. For a tool call, `collect_command` first checks that the trusted owner matches
 * the dispatch context. It then either starts a new command or reads an existing one's receiver
 * state from `self.state`, and passes it to `owned_collect`, which confirms ownership both before
 * and after waiting for output. The runner's update is shaped into a state object. The server's
 * stop takes a zero-wait look before killing and maps the runner's answer onto a stop status; the
 * per-owner stop repeats it for each listed command.
 */
#include "tools/command_tools.h"

#include <utility>

#include "tools/command_runner/ownership.h"

namespace computer::tools::command_tools {

namespace {

using nlohmann::json;
namespace ownership = command_runner::ownership;

// The new-command tool waits this many seconds for output before answering; collect instead takes
// its wait from the "seconds" argument, defaulting to 0.
constexpr std::uint64_t kStartWaitSeconds = 5;
// Checked together with blankness before anything starts, because the invocation id is handed to
// `start_internal` with the command.
constexpr std::size_t kMaxInvocationIdBytes = 512;

ToolError failure(std::string message) { return ToolError::failed(std::move(message)); }

// An empty view also counts as blank, since `find_first_not_of` then returns npos.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// Yields a shared null value for a non-object or a missing key, so lookups can be chained
// (`member(member(...))`) on absent parts without throwing.
const json& member(const json& object, std::string_view key) {
  static const json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// The caller's owner, which must speak for the invocation's own app, thread
// and agent.
ToolResult<json> trusted_owner(const ToolExecutionPayload& payload) {
  // A dispatch without an owner, or without an app id, is refused before any command is touched.
  if (!payload.command_owner) return std::unexpected(failure("trusted command owner is required"));
  const protocol::CommandOwner& owner = *payload.command_owner;
  if (!payload.app_id || owner.app_id != *payload.app_id || owner.thread_id != payload.thread_id ||
      owner.agent_id != payload.thread_id) {
    return std::unexpected(failure("trusted command owner does not match dispatch context"));
  }
  // The normalized JSON form is what every later runner call compares against.
  return ownership::normalize(json(owner.to_json()));
}

// The receiver state of a computer.Command: the command and where its
// previous answer left the agent.
struct Receiver {
  std::string command_id;
  std::uint64_t cursor = 0;
  std::string output_file;
};

// "commandId" and "outputFile" are required text; "cursor" defaults to 0. The error of the first
// field that fails is returned.
ToolResult<Receiver> receiver_of(const json& state) {
  auto command_id = payload::text(state, "commandId");
  if (!command_id) return std::unexpected(command_id.error());
  auto cursor = payload::integer(state, "cursor", 0);
  if (!cursor) return std::unexpected(cursor.error());
  auto output_file = payload::text(state, "outputFile");
  if (!output_file) return std::unexpected(output_file.error());
  return Receiver{std::move(*command_id), *cursor, std::move(*output_file)};
}

// completionUnknown, terminationReason and exitCode appear only when set, while output, truncated
// and isRunning are always present.
json inner_object(const CommandUpdate& update) {
  json collected = json::object();
  if (update.completion_unknown) collected["completionUnknown"] = true;
  if (update.termination_reason) collected["terminationReason"] = *update.termination_reason;
  collected["output"] = update.output;
  collected["truncated"] = update.truncated;
  collected["isRunning"] = update.is_running;
  if (update.exit_code) collected["exitCode"] = *update.exit_code;
  return collected;
}

// Unlike the inner object, exitCode is written as null rather than omitted. The state also keeps
// the next cursor and output file, which `receiver_of` reads back on the following collect or
// stop.
json outer_object(const CommandUpdate& update, const std::string& computer_id, const std::string& working_directory) {
  return json{{"computerId", computer_id},
              {"path", working_directory},
              {"commandId", update.command_id},
              {"cursor", update.next_cursor},
              {"outputFile", update.output_file},
              {"isRunning", update.is_running},
              {"exitCode", update.exit_code ? json(*update.exit_code) : json(nullptr)},
              {"collected", inner_object(update)}};
}

// Checks the caller, stops the command when asked, collects, and checks the
// caller again: one who lost the command during the wait gets no output.
boost::asio::awaitable<ToolResult<CommandUpdate>> owned_collect(std::shared_ptr<CommandRunner> runner, json owner,
                                                                Receiver receiver, std::uint64_t wait, bool stop,
                                                                std::string working_directory) {
  auto checking = runner->check_owner(receiver.command_id, owner);
  ToolResult<void> checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());
  // The stop comes before the collect, so the collect that follows reports the state left by the
  // stop.
  if (stop) {
    auto stopping = runner->stop_owned(receiver.command_id, owner, "user_requested");
    ToolResult<CommandUpdate> stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(stopped.error());
  }
  auto collecting = runner->collect(receiver.command_id, wait, receiver.cursor, std::move(working_directory),
                                    receiver.output_file);
  ToolResult<CommandUpdate> update = co_await std::move(collecting);
  if (!update) co_return std::unexpected(update.error());
  auto rechecking = runner->check_owner(receiver.command_id, owner);
  ToolResult<void> rechecked = co_await std::move(rechecking);
  if (!rechecked) co_return std::unexpected(rechecked.error());
  co_return update;
}

}  // namespace

boost::asio::awaitable<ToolResult<json>> collect_command(std::shared_ptr<ComputerTools> /*tools*/,
                                                         std::shared_ptr<CommandRunner> runner,
                                                         ToolExecutionPayload payload,
                                                         std::string working_directory) {
  auto owner = trusted_owner(payload);
  if (!owner) co_return std::unexpected(owner.error());
  const json& self = member(payload.arguments, "self");
  const json& state = member(self, "state");
  const json& args = member(payload.arguments, "args");
  // Falls back to an empty id when the receiver state lacks a string computerId, for example on a
  // fresh command call.
  const std::string computer_id = member(state, "computerId").is_string() ? member(state, "computerId").get<std::string>() : "";

  Receiver receiver;
  std::uint64_t wait = 0;
  bool stop = false;
  if (payload.tool_name == tool_names::kCommand) {
    auto command = payload::text(args, "command");
    if (!command) co_return std::unexpected(command.error());
    if (is_blank(payload.invocation_id) || payload.invocation_id.size() > kMaxInvocationIdBytes) {
      co_return std::unexpected(failure("trusted source invocation is required"));
    }
    // Both the path and the normalized owner go to the runner, which records them with the new
    // command.
    auto starting = runner->start_internal(std::move(*command), working_directory, *owner, payload.invocation_id);
    ToolResult<CommandRunner::Started> started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    // A freshly started command is read from cursor 0 of its own output file.
    receiver = Receiver{std::move(started->id), 0, std::move(started->output_file)};
    wait = kStartWaitSeconds;
  } else {
    if (payload.tool_name == tool_names::kCommandCollect) {
      auto seconds = payload::labeled_integer(args, "seconds", "collect seconds", 0);
      if (!seconds) co_return std::unexpected(seconds.error());
      wait = *seconds;
    } else {
      // Any tool name other than command or collect is handled as stop, with a wait of 0.
      stop = true;
    }
    auto read = receiver_of(state);
    if (!read) co_return std::unexpected(read.error());
    receiver = std::move(*read);
  }

  auto collecting = owned_collect(runner, std::move(*owner), std::move(receiver), wait, stop, working_directory);
  ToolResult<CommandUpdate> update = co_await std::move(collecting);
  if (!update) co_return std::unexpected(update.error());
  json outer = outer_object(*update, computer_id, working_directory);
  // A new command answers with its state as the value; collect and stop answer with the collected
  // part as value and the whole state alongside it.
  if (payload.tool_name == tool_names::kCommand) co_return json{{"value", std::move(outer)}};
  // Copies the nested object, so `outer` keeps its "collected" member in the returned state.
  json inner = outer["collected"];
  co_return json{{"value", std::move(inner)}, {"state", std::move(outer)}};
}

boost::asio::awaitable<ToolResult<protocol::CommandStopResult>> stop_command(std::shared_ptr<CommandRunner> runner,
                                                                             protocol::CommandStopRequest request) {
  json owner = json(request.owner.to_json());
  auto checking = runner->check_owner(request.command_id, owner);
  ToolResult<void> checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());

  protocol::CommandStopResult result{request.request_id, request.command_id, protocol::CommandStopStatus::Pending};
  // A zero-wait, cursor-0 look with no path or output file, only to read status; if the look
  // fails, the code simply goes on to stop.
  auto looking = runner->collect(request.command_id, 0, 0, std::nullopt, std::nullopt);
  ToolResult<CommandUpdate> current = co_await std::move(looking);
  // A command that ended with no termination reason is reported as already finished. One that
  // ended through a termination still passes through `stop_owned`.
  if (current && !current->is_running && !current->termination_reason) {
    result.status = protocol::CommandStopStatus::AlreadyFinished;
    co_return result;
  }
  auto stopping = runner->stop_owned(request.command_id, owner, std::string(protocol::to_string(request.reason)));
  ToolResult<CommandUpdate> stopped = co_await std::move(stopping);
  // A runner failure and an end that could not be confirmed both map to Unknown. A command that is
  // still running after the stop stays Pending.
  if (!stopped || stopped->completion_unknown) {
    result.status = protocol::CommandStopStatus::Unknown;
  } else if (stopped->is_running) {
    result.status = protocol::CommandStopStatus::Pending;
  } else {
    result.status = protocol::CommandStopStatus::Stopped;
  }
  co_return result;
}

boost::asio::awaitable<ToolResult<std::vector<protocol::CommandStopResult>>> stop_command_owner(
    std::shared_ptr<CommandRunner> runner, protocol::CommandStopOwnerRequest request) {
  auto listing = runner->owner_commands(json(request.owner.to_json()));
  ToolResult<std::vector<std::string>> ids = co_await std::move(listing);
  if (!ids) co_return std::unexpected(ids.error());
  std::vector<protocol::CommandStopResult> results;
  for (std::string& id : *ids) {
    protocol::CommandStopRequest one{request.request_id, std::move(id), request.owner, request.reason};
    // The id is copied before the request is moved, so a failed stop can still be reported under
    // its id.
    std::string command_id = one.command_id;
    auto stopping = stop_command(runner, std::move(one));
    ToolResult<protocol::CommandStopResult> stopped = co_await std::move(stopping);
    // One command that cannot be stopped does not keep the others running.
    if (!stopped) {
      // Failures are recorded as Unknown under the same request id rather than aborting the loop.
      // The result keeps one entry per listed command, in listing order.
      results.push_back({request.request_id, std::move(command_id), protocol::CommandStopStatus::Unknown});
      continue;
    }
    results.push_back(std::move(*stopped));
  }
  co_return results;
}

boost::asio::awaitable<ToolResult<protocol::CommandTransferResult>> transfer_command(
    std::shared_ptr<CommandRunner> runner, protocol::CommandTransferRequest request) {
  // Passes the request through unchanged; ownership checks here are left to the runner's
  // `transfer`.
  auto transferring = runner->transfer(std::move(request));
  co_return co_await std::move(transferring);
}

}  // namespace computer::tools::command_tools
