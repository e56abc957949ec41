// The gateway to the blocking worker pool.
//
// `spawn` runs a job on the pool of the caller's io_context. `run` is the
// gateway of file jobs: it also holds one of the two permits of FILE_JOBS,
// so that at most two file jobs of the whole process run at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sync/pending_handler.h"
#include "sync/semaphore.h"
#include "tools/error.h"

namespace computer::blocking {

// At most two file jobs of the process at a time, served in arrival order.
extern sync::Semaphore FILE_JOBS;

inline constexpr std::size_t kDefaultPoolThreads = 4;

// The blocking pool of one io_context, created with it on first use and
// joined when the io_context is destroyed.
class Pool : public boost::asio::execution_context::service {
 public:
  using key_type = Pool;
  static inline boost::asio::execution_context::id id;

  explicit Pool(boost::asio::execution_context& context, std::size_t threads = kDefaultPoolThreads);
  boost::asio::thread_pool& threads() { return threads_; }

 private:
  void shutdown() override;
  boost::asio::thread_pool threads_;
};

boost::asio::thread_pool& pool_of(const boost::asio::any_io_executor& executor);

// Threads for the execution ledger's jobs. They spend their time waiting for
// flushes that concurrent jobs share, so they get threads of their own and
// hold no FILE_JOBS permit: queued behind two file jobs, they could never
// form a batch. Their number bounds how many ledger changes share a flush.
inline constexpr std::size_t kLedgerPoolThreads = 16;

class LedgerPool : public boost::asio::execution_context::service {
 public:
  using key_type = LedgerPool;
  static inline boost::asio::execution_context::id id;

  explicit LedgerPool(boost::asio::execution_context& context);
  boost::asio::thread_pool& threads() { return threads_; }

 private:
  void shutdown() override;
  boost::asio::thread_pool threads_;
};

boost::asio::thread_pool& ledger_pool_of(const boost::asio::any_io_executor& executor);

// A job's value, or the text of why it did not complete (it threw, or it was
// dropped unrun).
template <typename R>
using Joined = std::expected<R, std::string>;

namespace detail {

std::string describe_current_exception();

template <typename R>
struct SpawnOp {
  using Pending = sync::PendingHandler<void(boost::system::error_code, Joined<R>)>;

  std::optional<Pending> take() {
    std::lock_guard lock(mutex);
    std::optional<Pending> pending = std::move(handler);
    handler.reset();
    return pending;
  }

  std::mutex mutex;
  std::optional<Pending> handler;  // GUARDED_BY(mutex)
};

// Completes the caller with "task was cancelled" if the pool drops the job unrun.
template <typename R>
struct DroppedJobGuard {
  explicit DroppedJobGuard(std::shared_ptr<SpawnOp<R>> op) : op(std::move(op)) {}
  DroppedJobGuard(DroppedJobGuard&& other) noexcept = default;  // leaves `other` empty
  DroppedJobGuard& operator=(DroppedJobGuard&&) = delete;
  ~DroppedJobGuard() {
    if (!op) return;
    if (auto pending = op->take()) {
      std::move(*pending).complete(boost::system::error_code(),
                                   Joined<R>(std::unexpect, "task was cancelled"));
    }
  }

  std::shared_ptr<SpawnOp<R>> op;
};

}  // namespace detail

namespace detail {

// Posts `job` to `pool` and completes `handler` with void(error_code,
// Joined<R>) on the handler's executor. Cancelling the handler's slot
// completes it at once with operation_aborted; the job itself is never
// interrupted and runs to its end.
template <typename Job, typename Handler>
void start_spawn(boost::asio::thread_pool& pool, Handler handler, Job job) {
  using R = std::invoke_result_t<Job&>;
  auto op = std::make_shared<SpawnOp<R>>();
  op->handler.emplace(std::move(handler));
  auto slot = op->handler->cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([op](boost::asio::cancellation_type) {
      if (auto pending = op->take()) {
        std::move(*pending).complete(boost::asio::error::operation_aborted,
                                     Joined<R>(std::unexpect, "task was cancelled"));
      }
    });
  }
  boost::asio::post(pool, [guard = DroppedJobGuard<R>(op), job = std::move(job)]() mutable {
    std::shared_ptr<SpawnOp<R>> op = std::move(guard.op);
    std::optional<Joined<R>> result;
    try {
      result.emplace(job());
    } catch (...) {
      result.emplace(std::unexpect, describe_current_exception());
    }
    if (auto pending = op->take()) {
      std::move(*pending).complete(boost::system::error_code(), std::move(*result));
    }
  });
}

struct ReleaseOnExit {
  sync::Semaphore::Permit& permit;
  ~ReleaseOnExit() { permit.release(); }
};

template <typename Handler>
boost::asio::any_io_executor executor_of(const Handler& handler) {
  return boost::asio::any_io_executor(
      boost::asio::get_associated_executor(handler, boost::asio::system_executor()));
}

}  // namespace detail

// g++ 12 miscompiles a class temporary (a lambda, a functor) passed to a call
// inside a co_await expression: it copies the temporary bitwise, and any
// string or container inside it is then freed twice. So these functions take
// the job as a named lvalue and move it out; passing a temporary does not compile:
//
//   auto job = [path] { return read(path); };
//   auto result = co_await blocking::run(job);
template <typename Job, typename... Rest>
void spawn(Job&&, Rest&&...) requires(!std::is_lvalue_reference_v<Job>) = delete;
template <typename Job, typename... Rest>
void run(Job&&, Rest&&...) requires(!std::is_lvalue_reference_v<Job>) = delete;

// Runs `job` on the blocking pool of the caller's io_context.
// Signature: void(error_code, Joined<R>); cancelling the caller completes it
// with operation_aborted while the job runs on to its end.
template <typename Job, typename Token = boost::asio::use_awaitable_t<>>
auto spawn(Job& job, Token&& token = {}) {
  using R = std::invoke_result_t<Job&>;
  return boost::asio::async_initiate<Token, void(boost::system::error_code, Joined<R>)>(
      [](auto handler, Job job) {
        auto& pool = pool_of(detail::executor_of(handler));
        detail::start_spawn(pool, std::move(handler), std::move(job));
      },
      token, std::move(job));
}

// Runs a file job under a FILE_JOBS permit. The permit belongs to the job: it
// is returned on the worker thread when the job returns, even when the caller
// was cancelled meanwhile. A job that throws gives execution_failed
// "filesystem task failed: <what>". The job must return a ToolResult.
// Signature: void(error_code, R).
template <typename Job, typename Token = boost::asio::use_awaitable_t<>>
auto run(Job& job, Token&& token = {}) {
  using R = std::invoke_result_t<Job&>;
  static_assert(std::is_constructible_v<R, std::unexpected<tools::ToolError>>,
                "a file job returns a ToolResult");
  auto failed = [](const std::string& why) {
    return R(std::unexpected(tools::ToolError::failed("filesystem task failed: " + why)));
  };
  return boost::asio::async_initiate<Token, void(boost::system::error_code, R)>(
      [failed](auto handler, Job job) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = detail::executor_of(handler);
        FILE_JOBS.async_acquire(boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(
                      executor, [handler = std::move(handler), job = std::move(job), executor, slot,
                                 failed](boost::system::error_code ec, sync::Semaphore::Permit permit) mutable {
                        if (ec) {
                          std::move(handler)(ec, failed("task was cancelled"));
                          return;
                        }
                        // The permit goes back as soon as the job returns or throws, before
                        // the caller hears of it.
                        auto owned_job = [job = std::move(job), permit = std::move(permit)]() mutable {
                          detail::ReleaseOnExit release{permit};
                          return job();
                        };
                        auto convert = [handler = std::move(handler), failed](boost::system::error_code ec,
                                                                              Joined<R> joined) mutable {
                          if (!joined) {
                            std::move(handler)(ec, failed(joined.error()));
                            return;
                          }
                          std::move(handler)(ec, std::move(*joined));
                        };
                        detail::start_spawn(
                            pool_of(executor),
                            boost::asio::bind_cancellation_slot(
                                slot, boost::asio::bind_executor(executor, std::move(convert))),
                            std::move(owned_job));
                      })));
      },
      token, std::move(job));
}

template <typename Job, typename... Rest>
void run_ledger(Job&&, Rest&&...) requires(!std::is_lvalue_reference_v<Job>) = delete;

// Runs a job of the execution ledger on the ledger pool of the caller's
// io_context, without a FILE_JOBS permit. A job that throws gives
// execution_failed "filesystem task failed: <what>". The job must return a
// ToolResult. Signature: void(error_code, R).
template <typename Job, typename Token = boost::asio::use_awaitable_t<>>
auto run_ledger(Job& job, Token&& token = {}) {
  using R = std::invoke_result_t<Job&>;
  static_assert(std::is_constructible_v<R, std::unexpected<tools::ToolError>>,
                "a ledger job returns a ToolResult");
  return boost::asio::async_initiate<Token, void(boost::system::error_code, R)>(
      [](auto handler, Job job) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = detail::executor_of(handler);
        auto convert = [handler = std::move(handler)](boost::system::error_code ec, Joined<R> joined) mutable {
          if (!joined) {
            std::move(handler)(ec, R(std::unexpected(tools::ToolError::failed("filesystem task failed: " + joined.error()))));
            return;
          }
          std::move(handler)(ec, std::move(*joined));
        };
        detail::start_spawn(ledger_pool_of(executor),
                            boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(executor, std::move(convert))),
                            std::move(job));
      },
      token, std::move(job));
}

// `run` of a job that receives `value`; the value is released when the job
// ends, on the worker thread. Both are taken as named lvalues and moved out.
template <typename Value, typename Job>
auto run_owned(Value& value, Job& job) {
  auto owning = [value = std::move(value), job = std::move(job)]() mutable {
    Value owned = std::move(value);
    return job(owned);
  };
  return run(owning);
}
template <typename Value, typename Job>
void run_owned(Value&&, Job&&) requires(!std::is_lvalue_reference_v<Value> || !std::is_lvalue_reference_v<Job>) = delete;

}  // namespace computer::blocking
