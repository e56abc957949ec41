// Tests of the blocking gateway: blocking::spawn on the io_context's pool and
// blocking::run under the two process-wide FILE_JOBS permits.
//
// Jobs block on gates the test opens, never on sleeps. FILE_JOBS is shared
// by the whole process, so every test checks that both permits are back.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blocking.h"
#include "support/io_driver.h"
#include "tools/error.h"

namespace {

namespace asio = boost::asio;
using computer::blocking::FILE_JOBS;
using computer::blocking::Joined;
using computer::tools::ToolError;
using computer::tools::ToolResult;
using test_support::Gate;
using test_support::run_ready;
using test_support::run_until;
using test_support::spawn_recorded;

// What the jobs of one test did, written from the worker threads.
class JobLog {
 public:
  void started(int job) {
    std::lock_guard lock(mutex_);
    ++running_;
    most_running_ = std::max(most_running_, running_);
    start_order_.push_back(job);
    finished_before_start_.push_back(finished_);
  }
  void finished() {
    std::lock_guard lock(mutex_);
    --running_;
    ++finished_;
  }

  int started_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(start_order_.size());
  }
  int finished_count() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  int most_running() const {
    std::lock_guard lock(mutex_);
    return most_running_;
  }
  std::vector<int> start_order() const {
    std::lock_guard lock(mutex_);
    return start_order_;
  }
  // How many jobs had finished when the n-th job (in start order) started.
  int finished_before_start(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return finished_before_start_.at(n);
  }

 private:
  mutable std::mutex mutex_;
  int running_ = 0;
  int most_running_ = 0;
  int finished_ = 0;
  std::vector<int> start_order_;
  std::vector<int> finished_before_start_;
};

class BlockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FILE_JOBS.available(), 2u) << "an earlier test kept a file job permit";
  }
  void TearDown() override {
    for (auto& gate : gates_) gate.open();  // a failed test must not leave jobs blocked
    io_.reset();                            // joins the blocking pool: every job has returned
    EXPECT_EQ(FILE_JOBS.available(), 2u);
  }

  asio::io_context& io() { return *io_; }

  // A file job that records itself and returns `value` once gate `job` opens.
  auto gated_job(int job, int value) {
    return [this, job, value]() -> ToolResult<int> {
      log_.started(job);
      gates_[job].wait();
      log_.finished();
      return value;
    };
  }

  // A caller that runs gated_job(job, value) through blocking::run.
  auto gated_caller(int job, int value) {
    return [this, job, value]() -> asio::awaitable<ToolResult<int>> {
      auto work = gated_job(job, value);
      co_return co_await computer::blocking::run(work);
    };
  }

  // Declared before the io_context, so that they outlive it.
  asio::cancellation_signal cancel_;
  std::array<Gate, 4> gates_;
  JobLog log_;
  std::optional<asio::io_context> io_{std::in_place};
};

TEST_F(BlockingTest, TwoFileJobsRunAtOnceAndTheThirdStartsWhenOneReturns) {
  std::array<std::shared_ptr<test_support::Outcome<ToolResult<int>>>, 3> callers;
  for (int job = 0; job < 3; ++job) callers[job] = spawn_recorded(io(), gated_caller(job, 10 * job));

  ASSERT_TRUE(run_until(io(), [&] { return log_.started_count() == 2; }));
  std::vector<int> first_two = log_.start_order();  // in either order: they run side by side
  std::ranges::sort(first_two);
  EXPECT_EQ(first_two, (std::vector<int>{0, 1}));  // first come, first served
  EXPECT_EQ(FILE_JOBS.available(), 0u);
  run_ready(io());  // the third caller has had every chance to start its job
  EXPECT_EQ(log_.started_count(), 2);

  gates_[1].open();
  ASSERT_TRUE(run_until(io(), [&] { return log_.started_count() == 3; }));
  EXPECT_EQ(log_.start_order()[2], 2);
  EXPECT_EQ(log_.finished_before_start(2), 1);  // job 1 had returned, job 0 still ran

  gates_[0].open();
  gates_[2].open();
  ASSERT_TRUE(run_until(io(), [&] { return callers[0]->done && callers[1]->done && callers[2]->done; }));
  for (int job = 0; job < 3; ++job) {
    ASSERT_FALSE(callers[job]->error);
    EXPECT_EQ(callers[job]->value->value(), 10 * job);
  }
  EXPECT_EQ(log_.most_running(), 2);
}

TEST_F(BlockingTest, JobValueComesBackUnchangedEvenWhenItIsAnError) {
  auto caller = spawn_recorded(io(), []() -> asio::awaitable<ToolResult<int>> {
    auto job = []() -> ToolResult<int> { return std::unexpected(ToolError{"ENOENT", "No such file or directory"}); };
    co_return co_await computer::blocking::run(job);
  });
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  ASSERT_FALSE(caller->error);
  EXPECT_EQ(*caller->value, ToolResult<int>(std::unexpected(ToolError{"ENOENT", "No such file or directory"})));
}

TEST_F(BlockingTest, JobThatThrowsGivesExecutionFailedAndItsPermitIsFreeAgain) {
  struct Case {
    const char* name;
    void (*fail)();
    std::string message;
  };
  const std::vector<Case> cases = {
      {"standard exception", [] { throw std::runtime_error("disk on fire"); },
       "filesystem task failed: disk on fire"},
      {"anything else", [] { throw 42; }, "filesystem task failed: task panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Permits free at the moment the caller hears of the failure.
    auto permits_when_answered = std::make_shared<std::size_t>(0);
    auto caller = spawn_recorded(io(), [&c, permits_when_answered]() -> asio::awaitable<ToolResult<int>> {
      auto job = [fail = c.fail]() -> ToolResult<int> {
        fail();
        return 0;
      };
      ToolResult<int> result = co_await computer::blocking::run(job);
      *permits_when_answered = FILE_JOBS.available();
      co_return result;
    });
    ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
    ASSERT_FALSE(caller->error);
    ASSERT_FALSE(caller->value->has_value());
    EXPECT_EQ(caller->value->error().code, "execution_failed");
    EXPECT_EQ(caller->value->error().message, c.message);
    EXPECT_TRUE(caller->value->error().message.starts_with("filesystem task failed: "));
    EXPECT_EQ(*permits_when_answered, 2u);
  }

  // And the gateway still works.
  gates_[0].open();
  auto after = spawn_recorded(io(), gated_caller(0, 7));
  ASSERT_TRUE(run_until(io(), [&] { return after->done; }));
  EXPECT_EQ(after->value->value_or(-1), 7);
}

TEST_F(BlockingTest, CancelledCallerReturnsAtOnceWhileItsJobRunsOnHoldingItsPermit) {
  auto caller = spawn_recorded(io(), gated_caller(0, 1), cancel_.slot());
  ASSERT_TRUE(run_until(io(), [&] { return log_.started_count() == 1; }));

  cancel_.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  EXPECT_TRUE(caller->aborted());
  EXPECT_EQ(log_.finished_count(), 0);   // the job is still blocked on its gate
  EXPECT_EQ(FILE_JOBS.available(), 1u);  // and keeps its permit

  // A caller that arrives now waits for that permit.
  auto next = spawn_recorded(io(), gated_caller(1, 2));
  auto third = spawn_recorded(io(), gated_caller(2, 3));
  ASSERT_TRUE(run_until(io(), [&] { return log_.started_count() == 2; }));
  run_ready(io());
  EXPECT_EQ(log_.started_count(), 2);

  gates_[0].open();  // the cancelled caller's job returns: its permit goes to the third caller
  ASSERT_TRUE(run_until(io(), [&] { return log_.started_count() == 3; }));
  EXPECT_EQ(log_.finished_before_start(2), 1);

  gates_[1].open();
  gates_[2].open();
  ASSERT_TRUE(run_until(io(), [&] { return next->done && third->done; }));
  EXPECT_EQ(next->value->value_or(-1), 2);
  EXPECT_EQ(third->value->value_or(-1), 3);
  ASSERT_TRUE(run_until(io(), [&] { return FILE_JOBS.available() == 2; }));
}

TEST_F(BlockingTest, CallerCancelledWhileWaitingForAPermitNeverRunsItsJob) {
  auto held_a = FILE_JOBS.try_acquire();
  auto held_b = FILE_JOBS.try_acquire();
  ASSERT_TRUE(held_a.has_value() && held_b.has_value());

  auto caller = spawn_recorded(io(), gated_caller(0, 1), cancel_.slot());
  run_ready(io());
  ASSERT_FALSE(caller->done);

  cancel_.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  EXPECT_TRUE(caller->aborted());

  held_a.reset();
  held_b.reset();
  EXPECT_EQ(FILE_JOBS.available(), 2u);  // nobody ghost-queued took a permit
  EXPECT_EQ(log_.started_count(), 0);
}

// The caller is chosen for a permit and cancelled in the same turn, before it
// could hand its job to the pool: the job does not run, the permit moves on.
TEST_F(BlockingTest, CallerCancelledAsItIsGrantedAPermitNeverRunsItsJob) {
  auto held_a = FILE_JOBS.try_acquire();
  auto held_b = FILE_JOBS.try_acquire();
  std::optional<boost::system::error_code> answer;
  gates_[0].open();
  auto job = gated_job(0, 1);
  computer::blocking::run(job, asio::bind_cancellation_slot(
                                   cancel_.slot(), asio::bind_executor(io(), [&](boost::system::error_code code,
                                                                                 ToolResult<int> result) {
                                     answer = code;
                                     EXPECT_FALSE(result.has_value());
                                   })));
  run_ready(io());
  ASSERT_FALSE(answer.has_value());

  held_a.reset();  // grants the permit to the caller
  cancel_.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io(), [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, asio::error::operation_aborted);
  EXPECT_EQ(FILE_JOBS.available(), 1u);
  held_b.reset();
  run_ready(io());
  EXPECT_EQ(log_.started_count(), 0);
}

// The owned value of run_owned is released on the worker thread, when the job
// ends and before the caller hears of it.
TEST_F(BlockingTest, RunOwnedReleasesTheValueOnTheWorkerThreadWhenTheJobEnds) {
  struct Record {
    std::atomic<bool> released{false};
    std::thread::id released_on;
    bool alive_during_job = false;
    bool released_before_answer = false;
  };
  struct Owned {
    explicit Owned(std::shared_ptr<Record> record) : record(std::move(record)) {}
    Owned(Owned&&) noexcept = default;
    ~Owned() {
      if (!record) return;  // moved from
      record->released_on = std::this_thread::get_id();
      record->released = true;
    }
    std::shared_ptr<Record> record;
  };

  auto record = std::make_shared<Record>();
  auto caller = spawn_recorded(io(), [record]() -> asio::awaitable<ToolResult<std::thread::id>> {
    Owned value(record);
    auto job = [](Owned& owned) -> ToolResult<std::thread::id> {
      owned.record->alive_during_job = !owned.record->released;
      return std::this_thread::get_id();
    };
    auto result = co_await computer::blocking::run_owned(value, job);
    record->released_before_answer = record->released;
    co_return result;
  });
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  ASSERT_FALSE(caller->error);
  ASSERT_TRUE(caller->value->has_value());
  std::thread::id job_thread = caller->value->value();
  EXPECT_TRUE(record->alive_during_job);
  EXPECT_TRUE(record->released_before_answer);
  EXPECT_EQ(record->released_on, job_thread);
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

// ---------------------------------------------------------------- spawn

TEST_F(BlockingTest, SpawnRunsOnThePoolWithoutTakingAFileJobPermit) {
  auto permits_during_job = std::make_shared<std::atomic<std::size_t>>(0);
  auto caller = spawn_recorded(io(), [permits_during_job]() -> asio::awaitable<Joined<std::thread::id>> {
    auto job = [permits_during_job] {
      permits_during_job->store(FILE_JOBS.available());
      return std::this_thread::get_id();
    };
    co_return co_await computer::blocking::spawn(job);
  });
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  ASSERT_FALSE(caller->error);
  ASSERT_TRUE(caller->value->has_value());
  EXPECT_NE(caller->value->value(), std::this_thread::get_id());
  EXPECT_EQ(permits_during_job->load(), 2u);
}

TEST_F(BlockingTest, SpawnedJobThatThrowsGivesItsText) {
  auto caller = spawn_recorded(io(), []() -> asio::awaitable<Joined<int>> {
    auto job = []() -> int { throw std::runtime_error("no luck"); };
    co_return co_await computer::blocking::spawn(job);
  });
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  ASSERT_FALSE(caller->error);
  EXPECT_EQ(*caller->value, Joined<int>(std::unexpect, "no luck"));
}

TEST_F(BlockingTest, CancelledSpawnCallerReturnsAtOnceAndTheJobRunsToItsEnd) {
  auto caller = spawn_recorded(
      io(),
      [this]() -> asio::awaitable<Joined<int>> {
        auto job = [this] {
          log_.started(0);
          gates_[0].wait();
          log_.finished();
          return 1;
        };
        co_return co_await computer::blocking::spawn(job);
      },
      cancel_.slot());
  ASSERT_TRUE(run_until(io(), [&] { return log_.started_count() == 1; }));
  cancel_.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io(), [&] { return caller->done; }));
  EXPECT_TRUE(caller->aborted());
  EXPECT_EQ(log_.finished_count(), 0);

  gates_[0].open();
  ASSERT_TRUE(run_until(io(), [&] { return log_.finished_count() == 1; }));
}

// The pool of an io_context has four threads: four jobs that each wait for
// all four to be running at once can only finish together.
TEST_F(BlockingTest, PoolRunsFourJobsAtOnce) {
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
  };
  auto meeting = std::make_shared<Rendezvous>();
  std::vector<std::shared_ptr<test_support::Outcome<Joined<bool>>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(spawn_recorded(io(), [meeting]() -> asio::awaitable<Joined<bool>> {
      auto job = [meeting] {
        std::unique_lock lock(meeting->mutex);
        ++meeting->count;
        meeting->arrived.notify_all();
        return meeting->arrived.wait_for(lock, test_support::kHangGuard, [&] { return meeting->count == 4; });
      };
      co_return co_await computer::blocking::spawn(job);
    }));
  }
  ASSERT_TRUE(run_until(io(), [&] {
    return std::ranges::all_of(callers, [](const auto& caller) { return caller->done; });
  }));
  for (const auto& caller : callers) EXPECT_EQ(caller->value->value_or(false), true);
}

}  // namespace
