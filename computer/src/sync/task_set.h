// TaskSet<T>: tasks started on one executor whose completions are collected
// one at a time, each with the id it was given at spawn.
//
// Use from the executor's own thread only. Destroying the set cancels the
// tasks still running; they finish on their own and their results are dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "sync/notify.h"

namespace computer::sync {

template <typename T>
class TaskSet {
 public:
  using Id = std::uint64_t;
  // A task's value, or the exception that ended it (operation_aborted for a
  // cancelled task).
  using Result = std::expected<T, std::exception_ptr>;
  struct Finished {
    Id id;
    Result result;
  };

  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  Id spawn(boost::asio::awaitable<T> task) {
    Id id = state_->next_id++;
    auto& signal = state_->running[id];
    boost::asio::co_spawn(executor_, std::move(task),
                          boost::asio::bind_cancellation_slot(signal.slot(), Completion{state_, id}));
    return id;
  }

  // Running tasks plus finished ones not yet joined.
  std::size_t size() const { return state_->running.size(); }
  bool empty() const { return state_->running.empty(); }

  // The next task to finish, in order of completion; nothing when the set is empty.
  boost::asio::awaitable<std::optional<Finished>> join_next() {
    for (;;) {
      std::optional<Finished> done = try_join_next();
      if (done || state_->running.empty()) co_return done;
      co_await state_->wake.notified();
    }
  }

  // A task that has already finished, if any, without waiting.
  std::optional<Finished> try_join_next() {
    if (state_->finished.empty()) return std::nullopt;
    Finished done = std::move(state_->finished.front());
    state_->finished.pop_front();
    state_->running.erase(done.id);
    return done;
  }

  // Whether join_next would complete at once.
  bool has_finished() const { return !state_->finished.empty(); }

  // Completes when a task has finished (or none runs), without joining it:
  // losing a race costs nothing.
  boost::asio::awaitable<void> wait_finished() {
    std::shared_ptr<State> state = state_;
    while (state->finished.empty() && !state->running.empty()) co_await state->wake.notified();
  }

  // Asks every running task to stop (terminal cancellation).
  void abort_all() {
    for (auto& [id, signal] : state_->running) {
      if (!is_finished(id)) signal.emit(boost::asio::cancellation_type::all);
    }
  }

 private:
  struct State {
    Id next_id = 0;
    // The signal of each task stays here until the task is joined, so that a
    // completion handler never outlives the slot it is bound to.
    std::map<Id, boost::asio::cancellation_signal> running;
    std::deque<Finished> finished;
    Notify wake;
  };

  struct Completion {
    std::shared_ptr<State> state;
    Id id;

    void operator()(std::exception_ptr error) requires std::is_void_v<T> {
      finish(error ? Result(std::unexpected(error)) : Result());
    }
    template <typename U = T>
    void operator()(std::exception_ptr error, U value) requires(!std::is_void_v<T>) {
      finish(error ? Result(std::unexpected(error)) : Result(std::move(value)));
    }
    void finish(Result result) {
      state->finished.push_back(Finished{id, std::move(result)});
      state->wake.notify_one();
    }
  };

  bool is_finished(Id id) const {
    for (const auto& done : state_->finished) {
      if (done.id == id) return true;
    }
    return false;
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace computer::sync
