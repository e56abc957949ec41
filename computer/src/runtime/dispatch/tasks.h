// The bodies of the tasks that Dispatch starts, one per work item, and the
// check of a tool call's receiver. Each body takes its inputs by value: the
// task outlives the admit/drive call that created it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/dispatch.h"
#include "tools/error.h"
#include "tools/payload.h"

namespace computer::runtime::dispatch {

// Outcome texts of work answered during the stop instead of being executed.
inline constexpr std::string_view kStoppedBeforeExecution = "Computer stopped before execution began";
inline constexpr std::string_view kComputerStopped = "Computer stopped";

// What a tool runs with once its receiver has been accepted.
struct CheckedCall {
  nlohmann::json args;            // the `args` object of the arguments
  std::string working_directory;  // the receiver state's absolute `path`
};

// Accepts the call only when its receiver is a directory of this Computer
// (the receiver type named by the tool, `computer_id`, an absolute path) and
// its `args.path`, if a string, is a usable path. Every error has code
// execution_failed.
tools::ToolResult<CheckedCall> check_receiver(const tools::ToolExecutionPayload& payload,
                                              std::string_view computer_id);

// Begin in the ledger, run the tool (or, when `stopping`, answer uncertain
// without running it), settle, and signal the settlement outbox.
boost::asio::awaitable<void> execute_tool(DispatchContext context, tools::ToolExecutionPayload payload,
                                          bool stopping);

// Run a management request (or answer management_failed when `stopping`)
// and queue its result, giving up the wait for room when the dispatch stops.
boost::asio::awaitable<void> execute_management(DispatchContext context, work::Management work, bool stopping);

// The command requests: run against the command runner whatever the stopping
// flag, queue the result waiting for room as long as it takes, and signal
// the settlement outbox.
boost::asio::awaitable<void> execute_stop(DispatchContext context, work::Stop work);
boost::asio::awaitable<void> execute_stop_owner(DispatchContext context, work::StopOwner work);
boost::asio::awaitable<void> execute_transfer(DispatchContext context, work::Transfer work);

}  // namespace computer::runtime::dispatch
