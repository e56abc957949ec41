// Drives an io_context from the test thread, for tests of asynchronous
// primitives that need to interleave their own steps with the scheduler's.
//
// Nothing here waits for a fixed time: waits end on the awaited condition,
// and the deadlines are generous guards against hangs only.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace test_support {

inline constexpr std::chrono::seconds kHangGuard{30};

// Runs the io_context's handlers on this thread until `done()` holds. False
// when the guard deadline passed first (the test then fails, it does not hang).
template <typename Predicate>
bool run_until(boost::asio::io_context& io, Predicate done,
               std::chrono::steady_clock::duration guard = kHangGuard) {
  auto work = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs every handler that is ready, and the ones they make ready, until none
// is left. Single-threaded, so what it leaves parked is really parked.
inline void run_ready(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  io.poll();
}

// How a spawned coroutine ended.
template <typename T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;

  // True when the coroutine ended with operation_aborted.
  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
      return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

template <typename F>
using SpawnedValue = typename std::invoke_result_t<F&>::value_type;

template <typename F>
using OutcomeOf = Outcome<std::conditional_t<std::is_void_v<SpawnedValue<F>>, std::monostate, SpawnedValue<F>>>;

// Spawns the coroutine function `f` (asio keeps it alive while it runs) and
// records how it ends. With a connected `slot`, emitting its signal cancels it.
template <typename F>
std::shared_ptr<OutcomeOf<F>> spawn_recorded(boost::asio::io_context& io, F f,
                                             boost::asio::cancellation_slot slot = {}) {
  auto outcome = std::make_shared<OutcomeOf<F>>();
  if constexpr (std::is_void_v<SpawnedValue<F>>) {
    boost::asio::co_spawn(io, std::move(f),
                          boost::asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr error) {
                            outcome->error = error;
                            if (!error) outcome->value.emplace();
                            outcome->done = true;
                          }));
  } else {
    boost::asio::co_spawn(io, std::move(f),
                          boost::asio::bind_cancellation_slot(
                              slot, [outcome](std::exception_ptr error, SpawnedValue<F> value) {
                                outcome->error = error;
                                if (!error) outcome->value.emplace(std::move(value));
                                outcome->done = true;
                              }));
  }
  return outcome;
}

// A one-shot gate that blocking jobs wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when the guard deadline passed first; the caller then goes on, so
  // that a broken test ends instead of hanging the worker pool.
  bool wait(std::chrono::steady_clock::duration guard = kHangGuard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace test_support
