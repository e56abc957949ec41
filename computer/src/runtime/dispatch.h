// Dispatch: admission of the events of the stream and the driving of the
// admitted work, in four classes with their own running and queue limits.
//
// admit, drive and complete run on the main loop's task only (no locks). Each
// started item runs as its own task on the main loop's executor; the main
// loop collects finished tasks (next_finished / try_next_finished) and hands
// each to complete(), which releases its slot and drives again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "management.h"
#include "protocol.h"
#include "runtime/management_queue.h"
#include "shutdown.h"
#include "sync/notify.h"
#include "sync/task_set.h"
#include "tools/command_runner.h"
#include "tools/computer_tools.h"
#include "tools/payload.h"

namespace computer::runtime {

// Receipts awaiting delivery at which new tool invocations are refused.
inline constexpr std::uint64_t kMaxPendingReceipts = 512;

struct ClassLimits {
  std::size_t running;
  std::size_t queued;
};
// Classes: 0 ordinary tool invocations, 1 collect, 2 management requests,
// 3 computer.Command.stop and the command requests.
inline constexpr std::array<ClassLimits, 4> kClassLimits{{{8, 32}, {32, 64}, {4, 16}, {4, 32}}};

namespace work {
struct Tool {
  tools::ToolExecutionPayload payload;
};
struct Management {
  protocol::ManagementRequest request;
  std::optional<std::uint64_t> ticket;  // files-search only
};
struct Stop {
  protocol::CommandStopRequest request;
};
struct StopOwner {
  protocol::CommandStopOwnerRequest request;
};
struct Transfer {
  protocol::CommandTransferRequest request;
};
}  // namespace work
using Work = std::variant<work::Tool, work::Management, work::Stop, work::StopOwner, work::Transfer>;

// What every dispatched task shares.
struct DispatchContext {
  std::string computer_id;  // receivers must name this Computer
  std::shared_ptr<tools::ComputerTools> tools;
  std::shared_ptr<tools::CommandRunner> runner;
  std::shared_ptr<management::ManagementDispatcher> management;
  ManagementSender results;
  std::shared_ptr<sync::Notify> settlement_signal;
  Subscription shutdown;  // the dispatch shutdown
};

class Dispatch {
 public:
  using Tasks = sync::TaskSet<void>;
  using Finished = Tasks::Finished;

  Dispatch(boost::asio::any_io_executor executor, DispatchContext context);
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // True when the event is consumed (queued, started, a duplicate, or
  // dropped as unusable); false when the Computer is full and the event
  // must be replayed later.
  bool admit(const nlohmann::json& data);

  // Starts queued work while its class has a free slot; in stopping mode
  // the work is answered without being executed.
  void drive(bool stopping);

  // Running tasks (and finished ones not yet completed).
  bool has_tasks() const { return !tasks_.empty(); }
  // The next finished task; nothing when there are no tasks.
  boost::asio::awaitable<std::optional<Finished>> next_finished() { return tasks_.join_next(); }
  std::optional<Finished> try_next_finished() { return tasks_.try_join_next(); }
  bool has_finished() const { return tasks_.has_finished(); }
  // Completes when a task has finished, without taking it.
  boost::asio::awaitable<void> wait_finished() { return tasks_.wait_finished(); }

  // Releases the finished task's slot (writing the panic line if it threw)
  // and drives again with the current stopping flag.
  void complete(const Finished& finished);

  // For tests: queued and running items of a class, and the in-flight ids.
  std::size_t queued(std::size_t work_class) const { return queues_[work_class].size(); }
  std::size_t running(std::size_t work_class) const { return running_[work_class]; }
  bool in_flight(const std::string& invocation_id) const { return in_flight_.contains(invocation_id); }

 private:
  struct TaskInfo {
    std::size_t work_class;
    std::optional<std::string> invocation_id;
  };

  bool admit_tool(const nlohmann::json& data);
  // Queues `item` unless its class's queue is full, then drives.
  bool enqueue(std::size_t work_class, Work item);
  // Spawns the task of one item taken from its queue.
  void start(std::size_t work_class, Work item);

  DispatchContext context_;
  std::array<std::deque<Work>, 4> queues_;
  std::array<std::size_t, 4> running_{};
  std::map<Tasks::Id, TaskInfo> task_info_;
  std::set<std::string> in_flight_;
  bool stopping_ = false;
  Tasks tasks_;  // last: destroyed (and its tasks cancelled) first
};

}  // namespace computer::runtime
