// The tasks of the management requests and of the server's command requests:
// each runs its request and hands the result record to the management outbox.
#include "runtime/dispatch/tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dispatch/activity_lines.h"
#include "timestamp.h"
#include "tools/command_tools.h"

namespace computer::runtime::dispatch {

namespace {

using nlohmann::json;
using protocol::ManagementResult;
using tools::ToolResult;

ManagementResult result_record(std::string request_id, std::string_view operation, json outcome) {
  return ManagementResult{std::move(request_id), std::string(operation), std::move(outcome),
                          timestamp::now_iso8601()};
}

// The management outcome of a command request's result.
template <typename T, typename Encode>
json outcome_of(const ToolResult<T>& result, Encode encode) {
  if (!result) return protocol::failed(result.error().code, result.error().message);
  return protocol::completed(encode(*result));
}

// Queues a command request's result, waiting for room as long as it takes:
// the management outbox keeps emptying the queue until the outboxes stop, so
// the wait ends. A closed queue drops the record.
boost::asio::awaitable<void> send_waiting(ManagementSender results, ManagementResult record) {
  auto sending = results.send(std::move(record));
  co_await std::move(sending);
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

// The end common to the three command requests.
boost::asio::awaitable<void> report_command_result(DispatchContext context, ManagementResult record,
                                                   std::chrono::steady_clock::time_point started) {
  journal_request(context.journal, record.request_id, record.operation, "", nullptr, record.outcome,
                  elapsed_since(started));
  auto sending = send_waiting(context.results, std::move(record));
  co_await std::move(sending);
  context.settlement_signal->notify_one();
}

}  // namespace

boost::asio::awaitable<void> execute_management(DispatchContext context, work::Management work, bool stopping) {
  json outcome;
  const auto started = std::chrono::steady_clock::now();
  if (stopping) {
    outcome = protocol::failed(tools::codes::kManagementFailed, kComputerStopped);
  } else {
    auto executing =
        management::ManagementDispatcher::execute_admitted(context.management, work.request, work.ticket);
    outcome = co_await std::move(executing);
  }
  journal_request(context.journal, work.request.request_id, work.request.operation, work.request.working_directory,
                  work.request.params, outcome, elapsed_since(started));
  ManagementResult record =
      result_record(std::move(work.request.request_id), work.request.operation, std::move(outcome));

  using Sent = ManagementQueue::TrySend;
  if (context.results.try_send(record) != Sent::Full) co_return;  // sent, or dropped on a closed queue
  // Full: wait for room unless the dispatch stops first, which drops the
  // record (the race cancels the losing send, leaving the queue unchanged).
  using namespace boost::asio::experimental::awaitable_operators;
  auto room = context.results.send(std::move(record));
  auto stop = context.shutdown.requested();
  auto race = std::move(room) || std::move(stop);
  co_await std::move(race);
}

boost::asio::awaitable<void> execute_stop(DispatchContext context, work::Stop work) {
  std::string request_id = work.request.request_id;
  const auto started = std::chrono::steady_clock::now();
  auto stopping = tools::command_tools::stop_command(context.runner, std::move(work.request));
  ToolResult<protocol::CommandStopResult> result = co_await std::move(stopping);
  json outcome = outcome_of(result, [](const protocol::CommandStopResult& stop) { return json(stop.to_json()); });
  auto reporting = report_command_result(
      context, result_record(std::move(request_id), protocol::kCommandStopOperation, std::move(outcome)), started);
  co_await std::move(reporting);
}

boost::asio::awaitable<void> execute_stop_owner(DispatchContext context, work::StopOwner work) {
  std::string request_id = work.request.request_id;
  const auto started = std::chrono::steady_clock::now();
  auto stopping = tools::command_tools::stop_command_owner(context.runner, std::move(work.request));
  ToolResult<std::vector<protocol::CommandStopResult>> result = co_await std::move(stopping);
  json outcome = outcome_of(result, [](const std::vector<protocol::CommandStopResult>& stops) {
    json commands = json::array();
    for (const auto& stop : stops) commands.push_back(json(stop.to_json()));
    return json{{"commands", std::move(commands)}};
  });
  auto reporting = report_command_result(
      context, result_record(std::move(request_id), protocol::kCommandStopOwnerOperation, std::move(outcome)), started);
  co_await std::move(reporting);
}

boost::asio::awaitable<void> execute_transfer(DispatchContext context, work::Transfer work) {
  std::string request_id = work.request.request_id;
  const auto started = std::chrono::steady_clock::now();
  auto transferring = tools::command_tools::transfer_command(context.runner, std::move(work.request));
  ToolResult<protocol::CommandTransferResult> result = co_await std::move(transferring);
  json outcome =
      outcome_of(result, [](const protocol::CommandTransferResult& transfer) { return json(transfer.to_json()); });
  auto reporting = report_command_result(
      context, result_record(std::move(request_id), protocol::kCommandTransferOperation, std::move(outcome)), started);
  co_await std::move(reporting);
}

}  // namespace computer::runtime::dispatch
