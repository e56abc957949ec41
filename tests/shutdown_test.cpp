// Tests of Shutdown and Subscription: a one-way, final stop request seen by
// every subscriber, however late it subscribes.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shutdown.h"
#include "support/io_driver.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using computer::Shutdown;
using computer::Subscription;
using test_support::Outcome;
using test_support::run_ready;
using test_support::run_until;
using test_support::spawn_recorded;

// The subscription is captured by reference, so it must outlive every coroutine started from the
// returned function.
auto requested(Subscription& subscription) {
  return [&subscription]() -> asio::awaitable<void> { co_await subscription.requested(); };
}

bool all_done(const std::vector<std::shared_ptr<Outcome<std::monostate>>>& waiters) {
  return std::ranges::all_of(waiters, [](const auto& waiter) { return waiter->done; });
}

// A request made before anyone subscribes must still be seen by later subscribers.
TEST(Shutdown, RequestBeforeSubscribingIsStillSeen) {
  asio::io_context io;
  Shutdown shutdown;
  EXPECT_FALSE(shutdown.is_requested());
  shutdown.request();
  EXPECT_TRUE(shutdown.is_requested());

  Subscription subscription = shutdown.subscribe();
  EXPECT_TRUE(subscription.is_requested());
  auto first = spawn_recorded(io, requested(subscription));
  run_ready(io);
  ASSERT_TRUE(first->done);
  EXPECT_FALSE(first->error);

  // The request is final: every later wait completes at once too.
  auto again = spawn_recorded(io, requested(subscription));
  run_ready(io);
  EXPECT_TRUE(again->done);
}

TEST(Shutdown, RequestWakesEveryWaitingSubscriber) {
  asio::io_context io;
  Shutdown shutdown;
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < 3; ++i) subscriptions.push_back(shutdown.subscribe());
  std::vector<std::shared_ptr<Outcome<std::monostate>>> waiters;
  for (auto& subscription : subscriptions) waiters.push_back(spawn_recorded(io, requested(subscription)));
  run_ready(io);
  // Nothing has been requested yet, so every wait is still pending.
  for (const auto& waiter : waiters) EXPECT_FALSE(waiter->done);

  shutdown.request();
  // A second request is accepted and changes nothing.
  shutdown.request();  // allowed any number of times
  ASSERT_TRUE(run_until(io, [&] { return all_done(waiters); }));
  for (const auto& waiter : waiters) EXPECT_FALSE(waiter->error);
  for (const auto& subscription : subscriptions) EXPECT_TRUE(subscription.is_requested());
}

TEST(Shutdown, RequestWithoutSubscribersIsAllowed) {
  Shutdown shutdown;
  shutdown.request();
  shutdown.request();
  EXPECT_TRUE(shutdown.is_requested());
}

TEST(Shutdown, DroppingTheShutdownCompletesPendingWaits) {
  asio::io_context io;
  // Holding the Shutdown in an optional lets the test destroy it while waits are still pending.
  std::optional<Shutdown> shutdown(std::in_place);
  Subscription waiting = shutdown->subscribe();
  // This subscription is taken before the Shutdown is destroyed but waited on only after it is
  // gone.
  Subscription later = shutdown->subscribe();
  auto waiter = spawn_recorded(io, requested(waiting));
  run_ready(io);
  ASSERT_FALSE(waiter->done);

  shutdown.reset();
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  EXPECT_FALSE(waiter->error);
  // The wait ended because the Shutdown was destroyed, not because of a request, so is_requested
  // stays false.
  EXPECT_FALSE(waiting.is_requested());  // gone, not requested

  // A wait that starts after the Shutdown is gone completes at once.
  auto late = spawn_recorded(io, requested(later));
  run_ready(io);
  EXPECT_TRUE(late->done);
}

TEST(Shutdown, RequestFromAnotherThreadWakesSubscribersOnTheirOwnThread) {
  asio::io_context io;
  Shutdown shutdown;
  Subscription subscription = shutdown.subscribe();
  std::thread::id resumed_on;
  auto waiter = spawn_recorded(io, [&]() -> asio::awaitable<void> {
    co_await subscription.requested();
    // Records the thread on which the wait resumed. It must be the thread running io, not the one
    // that requested.
    resumed_on = std::this_thread::get_id();
  });
  run_ready(io);

  std::thread stopper([&] { shutdown.request(); });
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  stopper.join();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Several threads requesting at once while several subscribers wait: each
// subscriber wakes exactly once and nothing is left waiting.
TEST(Shutdown, ConcurrentRequestsWakeEverySubscriber) {
  asio::io_context io;
  Shutdown shutdown;
  std::vector<Subscription> subscriptions;
  // Eight subscribers wait while four threads request at once.
  for (int i = 0; i < 8; ++i) subscriptions.push_back(shutdown.subscribe());
  std::vector<std::shared_ptr<Outcome<std::monostate>>> waiters;
  for (auto& subscription : subscriptions) waiters.push_back(spawn_recorded(io, requested(subscription)));
  run_ready(io);

  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { shutdown.request(); });
  ASSERT_TRUE(run_until(io, [&] { return all_done(waiters); }));
  for (auto& stopper : stoppers) stopper.join();
  // restart() clears any stopped state left by earlier runs, without which run() would return at
  // once. run() returns only when no work is outstanding, so a pending wait left behind would hang
  // here.
  io.restart();
  io.run();  // nothing is left holding the scheduler
}

// A wait that loses a race (here, against a timer that is due) is cancelled
// cleanly; the subscription still sees a later request.
TEST(Shutdown, WaitCancelledByARaceLeavesTheSubscriptionUsable) {
  asio::io_context io;
  Shutdown shutdown;
  Subscription subscription = shutdown.subscribe();
  // The coroutine races the wait against a timer that is already due and returns which of the two
  // won.
  auto racer = spawn_recorded(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer due(co_await asio::this_coro::executor);
    due.expires_at(asio::steady_timer::clock_type::now());
    // The || operator yields a variant, and index 1 means the timer finished first.
    auto race = subscription.requested() || due.async_wait(asio::use_awaitable);
    auto winner = co_await std::move(race);
    co_return winner.index();
  });
  ASSERT_TRUE(run_until(io, [&] { return racer->done; }));
  ASSERT_FALSE(racer->error);
  // No request is ever made during the race, so the timer must win and the wait is cancelled.
  EXPECT_EQ(*racer->value, 1u);

  // A fresh wait on the same subscription stays pending until the request that follows it.
  auto waiter = spawn_recorded(io, requested(subscription));
  run_ready(io);
  EXPECT_FALSE(waiter->done);
  shutdown.request();
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  EXPECT_FALSE(waiter->error);
}

}  // namespace
