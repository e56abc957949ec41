// Admission of events into the four classes of work, and the driving of the
// queued work into tasks.
#include "runtime/dispatch.h"

#include <exception>
#include <string_view>
#include <utility>

#include "blocking.h"
#include "log_line.h"
#include "runtime/dispatch/tasks.h"

namespace computer::runtime {

namespace {

// These indices select entries of kClassLimits, queues_ and running_, so each must stay below 4
// and follow the class order given in dispatch.h.
constexpr std::size_t kToolClass = 0;
constexpr std::size_t kCollectClass = 1;
constexpr std::size_t kManagementClass = 2;
constexpr std::size_t kCommandClass = 3;

constexpr std::string_view kFilesSearch = "files-search";

// Command collect and command stop calls leave the ordinary tool class, so each is limited by its
// own class; every other tool name is class 0.
std::size_t tool_class(std::string_view tool_name) {
  if (tool_name == tools::tool_names::kCommandCollect) return kCollectClass;
  if (tool_name == tools::tool_names::kCommandStop) return kCommandClass;
  return kToolClass;
}

// The request record of a command or management event, or nothing (after
// writing `unusable`) when its payload is missing or does not decode.
template <typename Record>
std::optional<Record> decode_request(const nlohmann::json& data, std::string_view unusable) {
  const nlohmann::json* payload = protocol::event_payload(data);
  if (payload) {
    protocol::Decoded<Record> decoded = Record::from_json(*payload);
    if (decoded) return std::move(*decoded);
  }
  log_line(unusable);
  return std::nullopt;
}

// Rethrows the stored exception so that describe_current_exception can read it inside a catch
// block.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return blocking::detail::describe_current_exception();
  }
}

}  // namespace

Dispatch::Dispatch(boost::asio::any_io_executor executor, DispatchContext context)
    : context_(std::move(context)), tasks_(std::move(executor)) {}

bool Dispatch::admit(const nlohmann::json& data) {
  // Only a full queue or too many pending receipts gives false; a malformed or unserved event is
  // logged and consumed, never offered for replay.
  switch (protocol::event_kind(data)) {
    case protocol::EventKind::ToolExecute:
      return admit_tool(data);
    case protocol::EventKind::ManagementRequest: {
      auto request =
          decode_request<protocol::ManagementRequest>(data, "computer received an unusable management event");
      // Returning true consumes the undecodable event, so it is not offered again.
      if (!request) return true;
      return enqueue(kManagementClass, work::Management{std::move(*request), std::nullopt});
    }
    case protocol::EventKind::CommandStop: {
      auto request = decode_request<protocol::CommandStopRequest>(data, "computer received an unusable stop event");
      if (!request) return true;
      return enqueue(kCommandClass, work::Stop{std::move(*request)});
    }
    case protocol::EventKind::CommandStopOwner: {
      auto request =
          decode_request<protocol::CommandStopOwnerRequest>(data, "computer received an unusable stop-owner event");
      if (!request) return true;
      return enqueue(kCommandClass, work::StopOwner{std::move(*request)});
    }
    case protocol::EventKind::CommandTransfer: {
      auto request =
          decode_request<protocol::CommandTransferRequest>(data, "computer received an unusable transfer event");
      if (!request) return true;
      return enqueue(kCommandClass, work::Transfer{std::move(*request)});
    }
    case protocol::EventKind::Unserved:
      break;
  }
  log_line("computer received an event it does not serve");
  return true;
}

bool Dispatch::admit_tool(const nlohmann::json& data) {
  tools::ToolResult<tools::ToolExecutionPayload> payload = tools::ToolExecutionPayload::parse(data);
  if (!payload) {
    log_line("computer received an unusable invocation: " + payload.error().text());
    return true;
  }
  // A second delivery of work that is still running has nothing to add.
  if (in_flight_.contains(payload->invocation_id)) return true;
  // Too many settlements wait for the server: take no new work until they
  // drain (the server replays the event later).
  if (context_.tools->pending_count() >= kMaxPendingReceipts) return false;
  // Reached only for a new id while fewer than 512 receipts wait; the tool name then picks class
  // 0, 1 or 3.
  std::size_t work_class = tool_class(payload->tool_name);
  return enqueue(work_class, work::Tool{std::move(*payload)});
}

bool Dispatch::enqueue(std::size_t work_class, Work item) {
  // A full queue returns false before the id is recorded, so a refused event leaves in_flight_
  // unchanged and can be admitted when replayed; class 0, for instance, refuses a 33rd queued
  // item.
  if (queues_[work_class].size() >= kClassLimits[work_class].queued) return false;
  if (auto* tool = std::get_if<work::Tool>(&item)) {
    // The id stays in in_flight_ from queueing until complete() sees its task finish, so
    // redeliveries are dropped while the item is queued and while it runs.
    in_flight_.insert(tool->payload.invocation_id);
  } else if (auto* management = std::get_if<work::Management>(&item)) {
    // Tickets follow admission order, so a search still queued when a newer
    // one arrives is already superseded when it starts.
    if (management->request.operation == kFilesSearch) management->ticket = context_.management->next_search_ticket();
  }
  queues_[work_class].push_back(std::move(item));
  // drive ORs the flag, so passing false keeps an earlier stop and an item admitted after it still
  // starts in stopping mode.
  drive(false);
  return true;
}

void Dispatch::drive(bool stopping) {
  // The stop is final: once asked to stop, every later drive stops too.
  stopping_ = stopping_ || stopping;
  for (std::size_t work_class = 0; work_class < queues_.size(); ++work_class) {
    auto& queue = queues_[work_class];
    // Classes drain in index order, each up to its running limit; class 2 with 4 running starts
    // nothing until complete() frees a slot.
    while (running_[work_class] < kClassLimits[work_class].running && !queue.empty()) {
      Work item = std::move(queue.front());
      queue.pop_front();
      ++running_[work_class];
      start(work_class, std::move(item));
    }
  }
}

void Dispatch::start(std::size_t work_class, Work item) {
  // invocation_id is set only for tool work, so complete() removes an id from in_flight_ only for
  // tool tasks.
  TaskInfo info{work_class, std::nullopt};
  boost::asio::awaitable<void> task = std::visit(
      [&](auto& work) -> boost::asio::awaitable<void> {
        using Kind = std::decay_t<decltype(work)>;
        if constexpr (std::is_same_v<Kind, work::Tool>) {
          info.invocation_id = work.payload.invocation_id;
          return dispatch::execute_tool(context_, std::move(work.payload), stopping_);
        } else if constexpr (std::is_same_v<Kind, work::Management>) {
          return dispatch::execute_management(context_, std::move(work), stopping_);
        } else if constexpr (std::is_same_v<Kind, work::Stop>) {
          return dispatch::execute_stop(context_, std::move(work));
        } else if constexpr (std::is_same_v<Kind, work::StopOwner>) {
          return dispatch::execute_stop_owner(context_, std::move(work));
        } else {
          return dispatch::execute_transfer(context_, std::move(work));
        }
      },
      item);
  // complete() ignores a finished id with no entry here, leaving the running counts untouched.
  Tasks::Id id = tasks_.spawn(std::move(task));
  task_info_.emplace(id, std::move(info));
}

void Dispatch::complete(const Finished& finished) {
  // A task that threw is still treated as finished below, so its slot and its in-flight id are
  // released.
  if (!finished.result) log_line("computer execution task panicked: " + describe(finished.result.error()));
  auto found = task_info_.find(finished.id);
  if (found != task_info_.end()) {
    --running_[found->second.work_class];
    if (found->second.invocation_id) in_flight_.erase(*found->second.invocation_id);
    task_info_.erase(found);
  }
  // Driving after every completion lets a queued item take the freed slot at once.
  drive(stopping_);
}

}  // namespace computer::runtime
