// Tests of the asynchronous primitives: Semaphore, Notify, Watch, TaskSet.
//
// Most tests drive the io_context from the test thread, so that every step
// between two scheduler turns is deterministic: what `run_ready` leaves
// parked is really parked, and a cancellation emitted here is emitted on the
// scheduler's thread, as it is in the program.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/io_driver.h"
#include "sync/notify.h"
#include "sync/semaphore.h"
#include "sync/task_set.h"
#include "sync/watch.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using computer::sync::Notify;
using computer::sync::Semaphore;
using computer::sync::TaskSet;
using computer::sync::Watch;
using computer::sync::WatchReceiver;
using test_support::run_ready;
using test_support::run_until;
using test_support::spawn_recorded;

// A cancelled Asio operation reports operation_aborted. The two overloads let a test check a
// handler's error code and also the exception a coroutine ended with.
bool is_aborted(const boost::system::error_code& code) { return code == asio::error::operation_aborted; }

// Rethrowing is the only way to look inside an exception_ptr. A system_error counts when its code
// is operation_aborted; any other exception type counts as not aborted.
bool is_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return is_aborted(failure.code());
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- Semaphore

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  Semaphore semaphore(1);
  // The only permit is taken up front, so every coroutine spawned below has to queue.
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());

  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    // Each coroutine holds its permit only until it finishes, so its end hands the permit to the
    // next queued coroutine.
    spawn_recorded(io, [&semaphore, &order, i]() -> asio::awaitable<void> {
      Semaphore::Permit permit = co_await semaphore.acquire();
      order.push_back(i);
    });
    run_ready(io);  // parked before the next one arrives
  }
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(semaphore.available(), 0u);

  held->release();
  // The permit went straight to the oldest waiter: asking now cannot overtake it.
  EXPECT_FALSE(semaphore.try_acquire().has_value());

  // Each waiter runs, records its index and drops its permit, which passes to the next one. So the
  // indices come out 0, 1, 2, 3, and the one permit ends up free again.
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, TryAcquireTakesFreePermitsOnly) {
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_EQ(semaphore.available(), 0u);

  first.reset();  // a dropped permit returns itself
  EXPECT_EQ(semaphore.available(), 1u);
  second->release();
  second->release();  // a second release of the same permit gives nothing back
  EXPECT_FALSE(second->valid());
  EXPECT_EQ(semaphore.available(), 2u);

  // The dereferences rely on free permits: both were given back above, so both calls succeed and
  // none are left.
  Semaphore::Permit moved = std::move(*semaphore.try_acquire());
  Semaphore::Permit target = std::move(*semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
  target = std::move(moved);  // the permit `target` held goes back
  // Move assignment gave back target's old permit and took over moved's, so one of the two is
  // free: 2 taken, 1 returned.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, WaiterThatLosesARaceLeavesWithoutAPermit) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();

  auto racer = spawn_recorded(io, [&]() -> asio::awaitable<std::size_t> {
    // The timer is due now while the semaphore has no free permit, so the race has a fixed winner.
    asio::steady_timer due(co_await asio::this_coro::executor);
    due.expires_at(asio::steady_timer::clock_type::now());
    // operator|| runs both operations and cancels the other once one finishes. Its variant's
    // index() names the winner: 0 for the acquire, 1 for the timer.
    auto race = semaphore.acquire() || due.async_wait(asio::use_awaitable);
    auto winner = co_await std::move(race);
    co_return winner.index();
  });
  ASSERT_TRUE(run_until(io, [&] { return racer->done; }));
  ASSERT_FALSE(racer->error);
  EXPECT_EQ(*racer->value, 1u);  // the timer won

  // The loser did not take the permit on its way out, nor is a ghost of it
  // still queued to receive the next one.
  held->release();
  EXPECT_EQ(semaphore.available(), 1u);
  auto next = spawn_recorded(io, [&]() -> asio::awaitable<bool> {
    Semaphore::Permit permit = co_await semaphore.acquire();
    // The coroutine holds the permit only while it runs, so once it ends the count is back to one.
    co_return permit.valid();
  });
  ASSERT_TRUE(run_until(io, [&] { return next->done; }));
  EXPECT_TRUE(next->value.value_or(false));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueAndTheNextOneIsServed) {
  // Declared before io, so it is destroyed after the io_context and after any handler attached to
  // its slot.
  asio::cancellation_signal cancel_first;
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();

  std::vector<std::string> served;
  auto waiter = [&](std::string name) {
    return [&semaphore, &served, name]() -> asio::awaitable<void> {
      Semaphore::Permit permit = co_await semaphore.acquire();
      served.push_back(name);
    };
  };
  // Only the first waiter is bound to the cancellation slot; the second has none.
  auto first = spawn_recorded(io, waiter("first"), cancel_first.slot());
  run_ready(io);
  auto second = spawn_recorded(io, waiter("second"));
  run_ready(io);
  ASSERT_FALSE(first->done);

  // Terminal cancellation arrives while the first waiter is still queued. It must complete as
  // aborted and take no permit, so available() stays 0 while the held permit is still out.
  cancel_first.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  EXPECT_TRUE(first->aborted());
  EXPECT_FALSE(second->done);
  EXPECT_EQ(semaphore.available(), 0u);

  // The only queued waiter left is second, so the release goes to it and served lists just
  // "second".
  held->release();
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  EXPECT_FALSE(second->error);
  EXPECT_EQ(served, (std::vector<std::string>{"second"}));
  EXPECT_EQ(semaphore.available(), 1u);
}

// A waiter cancelled in the same turn in which it was handed a permit (its
// completion already on its way) completes as cancelled and passes the permit
// on to the next waiter.
TEST(Semaphore, WaiterCancelledAfterBeingChosenPassesThePermitOn) {
  asio::cancellation_signal cancel;
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();

  std::optional<boost::system::error_code> cancelled_result;
  bool cancelled_got_permit = false;
  // A plain handler instead of a coroutine lets the test see both the error code and whether a
  // permit came with it. bind_executor makes the completion run on io.
  semaphore.async_acquire(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code code, Semaphore::Permit permit) {
        cancelled_result = code;
        cancelled_got_permit = permit.valid();
      })));
  auto next = spawn_recorded(io, [&]() -> asio::awaitable<void> {
    Semaphore::Permit permit = co_await semaphore.acquire();
    co_return;
  });
  // Both waiters are now queued: the handler first, then next.
  run_ready(io);

  held->release();  // chooses the first waiter
  // Emitted after the release but before io runs again, so the chosen waiter's completion is still
  // pending when the cancellation reaches it.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return cancelled_result.has_value() && next->done; }));
  EXPECT_TRUE(is_aborted(*cancelled_result));
  // An invalid permit with the aborted code, plus one free permit after next ran and dropped its
  // own, shows the permit was passed on and not lost.
  EXPECT_FALSE(cancelled_got_permit);
  EXPECT_FALSE(next->error);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, PermitReleasedOnAnotherThreadWakesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();

  std::thread::id resumed_on;
  auto waiter = spawn_recorded(io, [&]() -> asio::awaitable<void> {
    Semaphore::Permit permit = co_await semaphore.acquire();
    resumed_on = std::this_thread::get_id();
  });
  run_ready(io);
  ASSERT_FALSE(waiter->done);

  // The permit is moved into the thread, so its release happens there while io runs on the test
  // thread.
  std::thread releaser([permit = std::move(*held)]() mutable { permit.release(); });
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  releaser.join();
  EXPECT_FALSE(waiter->error);
  // The waiter must resume on the thread that runs io, which is this one, not on the releasing
  // thread.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(semaphore.available(), 1u);
}

// Many waiters, permits returned from worker threads: never more holders than
// permits, nobody starves, and every permit comes back.
TEST(Semaphore, PermitsReturnedFromManyThreadsNeverExceedTheLimit) {
  constexpr int kWaiters = 64;
  asio::io_context io;
  asio::thread_pool workers(4);
  Semaphore semaphore(2);

  // holders and most_holders are touched from io's thread and from the pool threads, so they are
  // atomic. finished is only touched by coroutines on io.
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
  int finished = 0;
  for (int i = 0; i < kWaiters; ++i) {
    spawn_recorded(io, [&]() -> asio::awaitable<void> {
      Semaphore::Permit permit = co_await semaphore.acquire();
      int now = ++holders;
      int seen = most_holders.load();
      // Raises most_holders to now unless an equal or larger value is already stored; a failed
      // exchange reloads seen and the loop tries again.
      while (now > seen && !most_holders.compare_exchange_weak(seen, now)) {
      }
      ++finished;
      // The permit moves into the posted handler and stays held until a pool thread runs it.
      // holders drops before the release, so a waiter woken by the release cannot be counted while
      // this holder still is.
      auto give_back = [&holders, permit = std::move(permit)]() mutable {
        --holders;
        permit.release();
      };
      asio::post(workers, std::move(give_back));
    });
  }
  // finished counts acquisitions, not releases. Releases may still be pending on the pool, which
  // is why the pool is joined before available() is checked.
  ASSERT_TRUE(run_until(io, [&] { return finished == kWaiters; }));
  workers.join();
  // With two permits, at most two coroutines can be between their acquire and the pool's release.
  EXPECT_LE(most_holders.load(), 2);
  EXPECT_EQ(semaphore.available(), 2u);
}

// ---------------------------------------------------------------- Notify

auto notified_by(Notify& notify) {
  // Returns a coroutine factory, so each spawn_recorded call gets its own coroutine waiting on the
  // same Notify; notify must outlive it.
  return [&notify]() -> asio::awaitable<void> { co_await notify.notified(); };
}

TEST(Notify, StoresOnePermitForTheNextWaiter) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit

  auto first = spawn_recorded(io, notified_by(notify));
  run_ready(io);
  // The stored permit lets the first waiter finish within one run without parking.
  EXPECT_TRUE(first->done);

  auto second = spawn_recorded(io, notified_by(notify));
  run_ready(io);
  EXPECT_FALSE(second->done);  // the permit was used up

  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  EXPECT_FALSE(second->error);
}

TEST(Notify, NotifyOneWakesTheOldestWaiterOnly) {
  asio::io_context io;
  Notify notify;
  auto first = spawn_recorded(io, notified_by(notify));
  run_ready(io);
  auto second = spawn_recorded(io, notified_by(notify));
  run_ready(io);

  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  // An extra turn after first finishes, so a stray second wake-up would have had time to finish
  // second.
  run_ready(io);
  EXPECT_FALSE(second->done);

  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
}

TEST(Notify, NotifyWaitersWakesEveryWaiterAndStoresNothing) {
  asio::io_context io;
  Notify notify;
  notify.notify_waiters();  // nobody waits: nothing is kept

  std::vector<std::shared_ptr<test_support::Outcome<std::monostate>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn_recorded(io, notified_by(notify)));
  run_ready(io);
  for (const auto& waiter : waiters) EXPECT_FALSE(waiter->done);

  notify.notify_waiters();
  ASSERT_TRUE(run_until(io, [&] {
    return std::ranges::all_of(waiters, [](const auto& waiter) { return waiter->done; });
  }));

  auto late = spawn_recorded(io, notified_by(notify));
  run_ready(io);
  // notify_waiters woke only the coroutines queued at that moment and stored nothing, so late
  // parks until notify_one.
  EXPECT_FALSE(late->done);
  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return late->done; }));
}

TEST(Notify, CancelledWaiterConsumesNothing) {
  asio::cancellation_signal cancel;
  asio::io_context io;
  Notify notify;
  auto cancelled = spawn_recorded(io, notified_by(notify), cancel.slot());
  run_ready(io);
  auto other = spawn_recorded(io, notified_by(notify));
  run_ready(io);

  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return cancelled->done; }));
  EXPECT_TRUE(cancelled->aborted());

  notify.notify_one();  // goes to the remaining waiter
  ASSERT_TRUE(run_until(io, [&] { return other->done; }));
  EXPECT_FALSE(other->error);

  notify.notify_one();  // nobody left: stored
  auto next = spawn_recorded(io, notified_by(notify));
  run_ready(io);
  // next finishing within one run_ready shows that the notification was stored for it.
  EXPECT_TRUE(next->done);
}

// Removing a waiter from the middle of the queue moves its neighbours within
// the queue; they stay parked, in order.
TEST(Notify, CancellingAWaiterInTheMiddleKeepsTheOthersInOrder) {
  asio::cancellation_signal cancel;
  asio::io_context io;
  Notify notify;
  std::vector<std::shared_ptr<test_support::Outcome<std::monostate>>> waiters;
  for (int i = 0; i < 4; ++i) {
    // Only the waiter at index 2 is bound to the signal; the others get an empty slot, which never
    // fires.
    waiters.push_back(spawn_recorded(io, notified_by(notify), i == 2 ? cancel.slot() : asio::cancellation_slot()));
    run_ready(io);
  }

  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return waiters[2]->done; }));
  EXPECT_TRUE(waiters[2]->aborted());

  // Each notify_one must wake the oldest remaining waiter, in the order 0, 1, 3, and the later
  // ones must still be parked after an extra turn. Index 2 is skipped because it has already left.
  for (int i : {0, 1, 3}) {
    notify.notify_one();
    ASSERT_TRUE(run_until(io, [&] { return waiters[i]->done; })) << i;
    EXPECT_FALSE(waiters[i]->error) << i;
    run_ready(io);
    for (int later = i + 1; later < 4; ++later) {
      if (later == 2) continue;
      EXPECT_FALSE(waiters[later]->done) << later;
    }
  }
}

// Two notifications in the same turn for a coroutine that waits for the first
// of them: the one that loses the race is not lost with it.
TEST(Notify, WakeUpOfARaceLoserIsPassedOn) {
  asio::io_context io;
  Notify left;
  Notify right;
  auto racer = spawn_recorded(io, [&]() -> asio::awaitable<std::size_t> {
    // Waits on both Notify objects at once; operator|| cancels the side that loses.
    auto race = left.notified() || right.notified();
    auto winner = co_await std::move(race);
    co_return winner.index();
  });
  run_ready(io);
  ASSERT_FALSE(racer->done);

  // right fires first, so the right side wins with index 1 and the left side is cancelled.
  right.notify_one();
  left.notify_one();  // chooses the racer too, whose left side is about to be cancelled
  ASSERT_TRUE(run_until(io, [&] { return racer->done; }));
  ASSERT_FALSE(racer->error);
  EXPECT_EQ(*racer->value, 1u);

  // A new waiter on left finishes within one turn only if left's wake-up was stored again after
  // the losing side was cancelled.
  auto next = spawn_recorded(io, notified_by(left));
  run_ready(io);
  EXPECT_TRUE(next->done);  // the wake-up of `left` was kept
}

TEST(Notify, NotifyFromAnotherThreadWakesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  Notify notify;
  std::thread::id resumed_on;
  auto waiter = spawn_recorded(io, [&]() -> asio::awaitable<void> {
    co_await notify.notified();
    resumed_on = std::this_thread::get_id();
  });
  run_ready(io);
  // notify_one runs on a separate thread while io runs here; the waiter must still resume on the
  // test thread.
  std::thread notifier([&] { notify.notify_one(); });
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  notifier.join();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// ---------------------------------------------------------------- Watch

template <typename T>
auto next_change(WatchReceiver<T>& receiver) {
  // changed() yields true for a new value and false once the writer is gone, as the tests below
  // expect. receiver must outlive the coroutine.
  return [&receiver]() -> asio::awaitable<bool> { co_return co_await receiver.changed(); };
}

TEST(Watch, ChangedCompletesAfterASendAndMarksTheValueSeen) {
  asio::io_context io;
  Watch<std::string> watch("initial");
  WatchReceiver<std::string> receiver = watch.subscribe();
  EXPECT_EQ(receiver.borrow(), "initial");

  auto waiting = spawn_recorded(io, next_change(receiver));
  run_ready(io);
  EXPECT_FALSE(waiting->done);  // a new receiver has seen the current value

  watch.send("first");
  ASSERT_TRUE(run_until(io, [&] { return waiting->done; }));
  // true means a change arrived, not that the writer went away.
  EXPECT_TRUE(waiting->value.value_or(false));
  EXPECT_EQ(receiver.borrow(), "first");

  auto again = spawn_recorded(io, next_change(receiver));
  run_ready(io);
  EXPECT_FALSE(again->done);  // "first" was marked seen
  watch.send("second");
  ASSERT_TRUE(run_until(io, [&] { return again->done; }));
  EXPECT_EQ(receiver.borrow(), "second");
}

TEST(Watch, SendsWithoutAWaiterAreSeenAsOneChange) {
  asio::io_context io;
  Watch<int> watch(0);
  WatchReceiver<int> receiver = watch.subscribe();
  // Two sends with no waiter: the receiver sees only the latest value, 2, as a single pending
  // change.
  watch.send(1);
  watch.send(2);

  auto first = spawn_recorded(io, next_change(receiver));
  run_ready(io);
  ASSERT_TRUE(first->done);
  EXPECT_TRUE(first->value.value_or(false));
  EXPECT_EQ(receiver.borrow(), 2);

  auto second = spawn_recorded(io, next_change(receiver));
  run_ready(io);
  // The one change above used up both sends, so nothing is pending until send(3).
  EXPECT_FALSE(second->done);
  watch.send(3);
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
}

TEST(Watch, BorrowAndUpdateMarksTheValueSeen) {
  asio::io_context io;
  Watch<int> watch(0);
  WatchReceiver<int> updated = watch.subscribe();
  WatchReceiver<int> plain = watch.subscribe();
  watch.send(5);

  EXPECT_EQ(updated.borrow_and_update(), 5);
  EXPECT_EQ(plain.borrow(), 5);  // borrow alone does not mark it

  auto after_update = spawn_recorded(io, next_change(updated));
  auto after_borrow = spawn_recorded(io, next_change(plain));
  run_ready(io);
  EXPECT_FALSE(after_update->done);
  // plain only borrowed, so 5 is still unseen and its wait finishes at once; updated has marked 5
  // seen and parks until 6.
  EXPECT_TRUE(after_borrow->done);

  watch.send(6);
  ASSERT_TRUE(run_until(io, [&] { return after_update->done; }));
  EXPECT_EQ(updated.borrow(), 6);
}

TEST(Watch, EverySubscriberWakesOnOneSend) {
  asio::io_context io;
  Watch<int> watch(0);
  std::vector<WatchReceiver<int>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(watch.subscribe());
  std::vector<std::shared_ptr<test_support::Outcome<bool>>> waiting;
  // Each receiver gets its own waiting coroutine, and one send must wake all three with true.
  for (auto& receiver : receivers) waiting.push_back(spawn_recorded(io, next_change(receiver)));
  run_ready(io);

  watch.send(1);
  ASSERT_TRUE(run_until(io, [&] {
    return std::ranges::all_of(waiting, [](const auto& w) { return w->done; });
  }));
  for (const auto& w : waiting) EXPECT_TRUE(w->value.value_or(false));
}

TEST(Watch, DroppingTheWriterWakesWaitersWithFalse) {
  asio::io_context io;
  // The Watch is held in an optional so that reset() can destroy the writer partway through while
  // the receivers live on.
  std::optional<Watch<int>> watch(std::in_place, 0);
  WatchReceiver<int> waiting_receiver = watch->subscribe();
  WatchReceiver<int> behind = watch->subscribe();
  auto waiting = spawn_recorded(io, next_change(waiting_receiver));
  run_ready(io);
  ASSERT_FALSE(waiting->done);

  watch->send(9);  // `behind` has not looked yet
  ASSERT_TRUE(run_until(io, [&] { return waiting->done; }));
  // waiting_receiver has now seen 9, so its next wait parks.
  auto waiting_again = spawn_recorded(io, next_change(waiting_receiver));
  run_ready(io);
  ASSERT_FALSE(waiting_again->done);

  // Destroying the writer must wake the parked waiter with false.
  watch.reset();
  ASSERT_TRUE(run_until(io, [&] { return waiting_again->done; }));
  EXPECT_EQ(waiting_again->value, false);

  // A value sent before the writer left is still delivered once, then false.
  auto last = spawn_recorded(io, next_change(behind));
  run_ready(io);
  ASSERT_TRUE(last->done);
  EXPECT_EQ(last->value, true);
  EXPECT_EQ(behind.borrow(), 9);
  auto closed = spawn_recorded(io, next_change(behind));
  run_ready(io);
  ASSERT_TRUE(closed->done);
  // After that one delivery, with the writer gone, every further wait finishes at once with false.
  EXPECT_EQ(closed->value, false);
}

TEST(Watch, CancelledWaiterLeavesTheOthersWaiting) {
  asio::cancellation_signal cancel;
  asio::io_context io;
  Watch<int> watch(0);
  WatchReceiver<int> cancelled_receiver = watch.subscribe();
  WatchReceiver<int> other_receiver = watch.subscribe();
  auto cancelled = spawn_recorded(io, next_change(cancelled_receiver), cancel.slot());
  auto other = spawn_recorded(io, next_change(other_receiver));
  run_ready(io);

  // Cancelling one receiver's wait must not disturb the other receiver's wait.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return cancelled->done; }));
  EXPECT_TRUE(cancelled->aborted());
  EXPECT_FALSE(other->done);

  watch.send(1);
  ASSERT_TRUE(run_until(io, [&] { return other->done; }));
  EXPECT_TRUE(other->value.value_or(false));
  // The cancelled receiver did not mark anything seen: the change is still new to it.
  auto retry = spawn_recorded(io, next_change(cancelled_receiver));
  run_ready(io);
  ASSERT_TRUE(retry->done);
  EXPECT_TRUE(retry->value.value_or(false));
}

TEST(Watch, SendFromAnotherThreadWakesTheReader) {
  asio::io_context io;
  Watch<int> watch(0);
  WatchReceiver<int> receiver = watch.subscribe();
  auto waiting = spawn_recorded(io, next_change(receiver));
  run_ready(io);
  // send runs on another thread; watch stays alive until the join below.
  std::thread writer([&] { watch.send(42); });
  ASSERT_TRUE(run_until(io, [&] { return waiting->done; }));
  writer.join();
  EXPECT_EQ(receiver.borrow(), 42);
}

// ---------------------------------------------------------------- TaskSet

asio::awaitable<int> value_when_notified(Notify& go, int value) {
  // Finishes with value only after go fires, so a test controls the order in which tasks complete.
  co_await go.notified();
  co_return value;
}

// Finishes on its first run without suspending.
asio::awaitable<int> value_at_once(int value) { co_return value; }

asio::awaitable<void> wait_for(Notify& go) { co_await go.notified(); }

// Throws before its co_return, so its task ends with this exception; the co_return is there only
// to make the function a coroutine.
asio::awaitable<int> fail_at_once() {
  throw std::runtime_error("task broke");
  co_return 0;
}

// Joins every task of `set` into `joined`, in the order join_next gives them.
template <typename T>
auto join_all(TaskSet<T>& set, std::vector<typename TaskSet<T>::Finished>& joined) {
  // join_next yields an empty optional once no task is left, which ends the loop; each Finished is
  // moved into joined.
  return [&set, &joined]() -> asio::awaitable<void> {
    while (auto next = co_await set.join_next()) joined.push_back(std::move(*next));
  };
}

TEST(TaskSet, JoinNextReportsTasksInCompletionOrder) {
  asio::io_context io;
  std::array<Notify, 3> go;
  TaskSet<int> set(io.get_executor());
  std::array<TaskSet<int>::Id, 3> ids{};
  // Task i returns 10*i once go[i] fires; the ids are kept to match each result to its task.
  for (int i = 0; i < 3; ++i) ids[i] = set.spawn(value_when_notified(go[i], 10 * i));
  EXPECT_EQ(set.size(), 3u);

  std::vector<TaskSet<int>::Finished> joined;
  auto joiner = spawn_recorded(io, join_all(set, joined));
  run_ready(io);
  EXPECT_TRUE(joined.empty());

  // Tasks 2 and 0 are released first, and 1 only after those two are joined. So the join order
  // must be 2, 0, 1, with values 20, 0, 10.
  go[2].notify_one();
  go[0].notify_one();
  ASSERT_TRUE(run_until(io, [&] { return joined.size() == 2; }));
  go[1].notify_one();
  ASSERT_TRUE(run_until(io, [&] { return joiner->done; }));
  ASSERT_FALSE(joiner->error);

  ASSERT_EQ(joined.size(), 3u);
  const std::array<int, 3> expected_order{2, 0, 1};
  for (std::size_t i = 0; i < joined.size(); ++i) {
    int task = expected_order[i];
    EXPECT_EQ(joined[i].id, ids[task]);
    ASSERT_TRUE(joined[i].result.has_value());
    EXPECT_EQ(*joined[i].result, 10 * task);
  }
  // Joined tasks leave the set.
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, EmptySetJoinsNothing) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor());
  auto empty = spawn_recorded(io, [&]() -> asio::awaitable<bool> {
    auto next = co_await set.join_next();
    co_return next.has_value();
  });
  run_ready(io);
  ASSERT_TRUE(empty->done);
  // On an empty set, join_next completes at once with no value instead of waiting for a task.
  EXPECT_EQ(empty->value, false);

  // Also once everything has been joined.
  set.spawn(value_at_once(1));
  std::vector<TaskSet<int>::Finished> joined;
  auto joiner = spawn_recorded(io, join_all(set, joined));
  ASSERT_TRUE(run_until(io, [&] { return joiner->done; }));
  // The task that finished before the join is reported once, and the set is then empty again.
  EXPECT_EQ(joined.size(), 1u);
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, AbortAllCancelsRunningTasksAndKeepsFinishedResults) {
  asio::io_context io;
  Notify never;
  TaskSet<int> set(io.get_executor());
  auto finished_id = set.spawn(value_at_once(7));
  auto failed_id = set.spawn(fail_at_once());
  set.spawn(value_when_notified(never, 1));
  set.spawn(value_when_notified(never, 2));
  run_ready(io);  // two have finished, two are waiting

  // Two tasks have already finished. Their value and exception must survive, and only the two that
  // are still waiting get cancelled.
  set.abort_all();
  std::vector<TaskSet<int>::Finished> joined;
  auto joiner = spawn_recorded(io, join_all(set, joined));
  ASSERT_TRUE(run_until(io, [&] { return joiner->done; }));
  ASSERT_EQ(joined.size(), 4u);
  int aborted = 0;
  for (const auto& done : joined) {
    if (done.id == finished_id) {
      EXPECT_EQ(done.result.value_or(-1), 7);
    } else if (done.id == failed_id) {
      ASSERT_FALSE(done.result.has_value());
      try {
        // The failed task's own exception is kept as the result's error.
        std::rethrow_exception(done.result.error());
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "task broke");
      }
    } else {
      ASSERT_FALSE(done.result.has_value());
      EXPECT_TRUE(is_aborted(done.result.error()));
      ++aborted;
    }
  }
  EXPECT_EQ(aborted, 2);
  EXPECT_TRUE(set.empty());
  io.run();  // nothing was left behind holding the scheduler
}

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
  asio::io_context io;
  int cancelled = 0;
  // Each task catches the cancellation, counts it and rethrows, so the count shows how many tasks
  // were cancelled.
  auto wait_long = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      ++cancelled;
      throw;
    }
  };
  {
    // The set lives only in this block. Destroying it while both tasks are parked on hour-long
    // timers must cancel them.
    TaskSet<void> set(io.get_executor());
    set.spawn(wait_long());
    set.spawn(wait_long());
    run_ready(io);
  }
  ASSERT_TRUE(run_until(io, [&] { return cancelled == 2; }));
  io.run();  // and the scheduler runs out of work
}

TEST(TaskSet, VoidTasksReportCompletion) {
  asio::io_context io;
  Notify go;
  TaskSet<void> set(io.get_executor());
  auto id = set.spawn(wait_for(go));
  std::vector<TaskSet<void>::Finished> joined;
  auto joiner = spawn_recorded(io, join_all(set, joined));
  run_ready(io);
  go.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return joiner->done; }));
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].id, id);
  // A void task's result carries no value, only success; has_value() is true because wait_for
  // returned normally.
  EXPECT_TRUE(joined[0].result.has_value());
}

}  // namespace
