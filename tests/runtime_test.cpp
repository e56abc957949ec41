// The runtime in this process against a real tavik-devserver: the main loop's
// reconnection back-off, replay after a full admission, refusal, and the
// stop sequence. The blocking gateway's permits are held by the test where it
// needs executions to wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking.h"
#include "e2e/serving.h"
#include "runtime.h"
#include "support/run_async.h"
#include "tools/computer_tools.h"

namespace {

namespace asio = boost::asio;
using computer::runtime::ComputerRuntime;
using computer::runtime::ConnectionStatus;
using computer::runtime::RunningComputer;
using computer::runtime::RuntimeOptions;
using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;
using namespace std::chrono_literals;

TEST(ReconnectDelay, DoublesFromHalfASecondUpToThirtySeconds) {
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases{
      {0, 500ms}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {UINT32_MAX, 30s}};
  for (const auto& [attempts, delay] : cases) {
    EXPECT_EQ(computer::runtime::reconnect_delay(attempts), delay) << attempts;
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls `condition` (which may ask the dev server) until it holds; false
// after the guard, which only stops a hang.
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::seconds guard = 30s) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto pause = sleep_for(10ms);
    co_await std::move(pause);
  }
  co_return true;
}

// Both permits of the blocking gateway: file jobs wait until they are dropped.
asio::awaitable<std::vector<computer::sync::Semaphore::Permit>> hold_file_jobs() {
  std::vector<computer::sync::Semaphore::Permit> permits;
  for (int i = 0; i < 2; ++i) {
    auto acquiring = computer::blocking::FILE_JOBS.acquire();
    permits.push_back(co_await std::move(acquiring));
  }
  co_return permits;
}

class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    options.reconnect_delay = [this](std::uint32_t attempts) {
      std::lock_guard lock(mutex);
      delays.push_back(attempts);
      return reconnect_wait;
    };
  }

  // Takes the home and starts the runtime on the calling coroutine's executor.
  asio::awaitable<computer::runtime::RuntimeResult<RunningComputer>> start() {
    auto starting = ComputerRuntime::start_from_home(home.home, options);
    co_return co_await std::move(starting);
  }

  json lease() const {
    return server.op("GET", "/operator/events?computer_id=" + home.computer_id)["computers"][0]["lease"];
  }
  int leases_opened() const { return lease()["opened"].get<int>(); }
  std::vector<std::uint32_t> recorded_delays() {
    std::lock_guard lock(mutex);
    return delays;
  }
  void drop_lease() const { server.op("POST", "/operator/leases/drop", {{"computer_id", home.computer_id}}); }
  std::string enqueue_read(const std::string& id) const {
    return server.enqueue_event(home.computer_id, invocation(home, id, "computer.Directory.read_file",
                                                             home.user_home, {{"path", "data.txt"}}));
  }

  DevServer server;
  EnrolledHome home{server};
  RuntimeOptions options;
  std::chrono::milliseconds reconnect_wait{5};
  std::mutex mutex;
  std::vector<std::uint32_t> delays;
};

TEST_F(RuntimeTest, ConsecutiveLossesWaitLongerUntilAFrameIsAdmitted) {
  test_support::write_file(home.user_home + "/data.txt", "x");
  test_support::run_async([this]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) co_return;

    // Three losses without a frame: each reopening counts one more attempt,
    // although every reopening succeeds.
    for (int lost = 1; lost <= 3; ++lost) {
      drop_lease();
      bool reopened = co_await eventually([&] { return leases_opened() == lost + 1 && lease()["open"] == true; });
      EXPECT_TRUE(reopened) << lost;
    }
    EXPECT_EQ(recorded_delays(), (std::vector<std::uint32_t>{1, 2, 3}));

    // An admitted frame resets the count, and its id is asked for next time.
    std::string event_id = enqueue_read("read-1");
    bool settled = co_await eventually([&] { return server.settlements().contains("read-1"); });
    EXPECT_TRUE(settled);
    drop_lease();
    bool reopened = co_await eventually([&] { return leases_opened() == 5 && lease()["open"] == true; });
    EXPECT_TRUE(reopened);
    EXPECT_EQ(recorded_delays(), (std::vector<std::uint32_t>{1, 2, 3, 1}));
    EXPECT_EQ(lease()["last_event_id"], event_id);

    auto stopping = started->shutdown();
    co_await std::move(stopping);
    EXPECT_TRUE(started->is_stopped());
    EXPECT_EQ(started->connection_status().borrow(), ConnectionStatus::stopped());
  }());
}

// The Last-Event-ID header of a recorded request; null without one.
json last_event_id_of(const json& request) {
  for (const auto& header : request["headers"]) {
    if (header[0] == "Last-Event-ID") return header[1];
  }
  return nullptr;
}

// Two broken frames in a row, each failing twice and skipped on its third
// failure: a skip counts as progress for the back-off and moves the place the
// next lease asks from; the event after them is served.
TEST_F(RuntimeTest, ABrokenFrameIsSkippedOnItsThirdFailureAsProgress) {
  test_support::write_file(home.user_home + "/data.txt", "x");
  test_support::run_async([this]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) co_return;

    std::string first = enqueue_read("read-1");
    json queued = server.op("POST", "/operator/events", {{"computer_id", home.computer_id}, {"raw_data", "{oops"}});
    std::string broken = queued["id"];
    server.op("POST", "/operator/events",
              {{"computer_id", home.computer_id}, {"raw_frame", "id: " + std::to_string(std::stoi(broken) + 1) +
                                                                  "\nretry: 5000\n\n"}});
    std::string last = enqueue_read("read-2");
    bool settled = co_await eventually([&] {
      json kept = server.settlements();
      return kept.contains("read-1") && kept.contains("read-2");
    });
    EXPECT_TRUE(settled);
    EXPECT_EQ(recorded_delays(), (std::vector<std::uint32_t>{1, 2, 1, 2}));
    EXPECT_EQ(leases_opened(), 5);
    // Each lease asked from the last admitted or skipped event.
    std::vector<json> asked;
    for (const auto& request : server.requests("events")) asked.push_back(last_event_id_of(request));
    EXPECT_EQ(asked, (std::vector<json>{nullptr, first, first, broken, broken}));

    drop_lease();
    bool reopened = co_await eventually([&] { return leases_opened() == 6 && lease()["open"] == true; });
    EXPECT_TRUE(reopened);
    EXPECT_EQ(lease()["last_event_id"], last);
    EXPECT_EQ(server.settlements()["read-1"]["deliveries"], 1);

    auto stopping = started->shutdown();
    co_await std::move(stopping);
  }());
}

TEST_F(RuntimeTest, AFullAdmissionReconnectsAndTheServerReplaysFromTheLastAdmittedEvent) {
  test_support::write_file(home.user_home + "/data.txt", "x");
  reconnect_wait = 50ms;
  test_support::run_async([this]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) co_return;
    // Every execution waits at the blocking gateway while the test holds it.
    auto holding = hold_file_jobs();
    auto held = co_await std::move(holding);

    std::vector<std::string> ids;
    std::vector<std::string> event_ids;
    for (int i = 0; i < 41; ++i) {
      ids.push_back("read-" + std::to_string(i));
      event_ids.push_back(enqueue_read(ids.back()));
    }
    // 8 run, 32 wait in the queue, the 41st is refused: the lease is reopened
    // from the 40th.
    bool replayed = co_await eventually([&] { return lease()["last_event_id"] == event_ids[39]; });
    EXPECT_TRUE(replayed) << lease().dump();

    held.clear();
    bool all = co_await eventually([&] {
      json kept = server.settlements();
      for (const auto& id : ids) {
        if (!kept.contains(id)) return false;
      }
      return true;
    });
    EXPECT_TRUE(all);
    auto stopping = started->shutdown();
    co_await std::move(stopping);
  }());
}

TEST_F(RuntimeTest, ARefusedLeaseStopsTheRuntimeAndTheRefusalStays) {
  test_support::run_async([this]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) co_return;
    server.add_fault({{"kind", "refuse-lease"}, {"status", 401}});
    drop_lease();
    auto stopped = started->stopped();
    co_await std::move(stopped);
    ConnectionStatus status = started->connection_status().borrow();
    EXPECT_EQ(status.kind, ConnectionStatus::Kind::Refused);
    EXPECT_THAT(status.text, testing::StartsWith("unauthorized: "));
    auto stopping = started->shutdown();
    co_await std::move(stopping);
    EXPECT_EQ(started->connection_status().borrow().kind, ConnectionStatus::Kind::Refused);
  }());
}

TEST_F(RuntimeTest, AStopDuringTheBackOffDoesNotWaitForIt) {
  reconnect_wait = 1h;
  test_support::run_async([this]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto status = started->connection_status();
    drop_lease();
    while (status.borrow_and_update().kind != ConnectionStatus::Kind::Reconnecting) {
      auto change = status.changed();
      co_await std::move(change);
    }
    auto stopping = started->shutdown();
    co_await std::move(stopping);
    EXPECT_EQ(started->connection_status().borrow(), ConnectionStatus::stopped());
  }());
}

TEST_F(RuntimeTest, QueuedInvocationsAreSettledUncertainWhenTheRuntimeStops) {
  test_support::write_file(home.user_home + "/data.txt", "x");
  test_support::run_async([this]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto holding = hold_file_jobs();
    auto held = co_await std::move(holding);

    // Eight start and wait at the gateway; two stay queued.
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
      ids.push_back("read-" + std::to_string(i));
      enqueue_read(ids.back());
    }
    bool delivered = co_await eventually([&] { return lease()["frames"].get<int>() >= 10; });
    EXPECT_TRUE(delivered);
    auto pause = sleep_for(100ms);  // lets the main loop admit what arrived
    co_await std::move(pause);

    started->request_stop();
    held.clear();
    auto stopping = started->shutdown();
    co_await std::move(stopping);
  }());

  // What the stopped runtime left in its ledger or delivered.
  computer::tools::ComputerToolsOptions tools_options;
  tools_options.state_directory = home.home + "/executions";
  auto tools = computer::tools::ComputerTools::open(tools_options);
  ASSERT_TRUE(tools);
  auto page = (*tools)->pending_page(std::nullopt, 100);
  ASSERT_TRUE(page);
  json kept = server.settlements();
  int uncertain = 0;
  int completed = 0;
  for (int i = 0; i < 10; ++i) {
    std::string id = "read-" + std::to_string(i);
    json body;
    if (kept.contains(id)) body = kept[id]["body"];
    for (const auto& pending : *page) {
      if (pending.invocation_id == id) body = pending.body;
    }
    SCOPED_TRACE(id);
    ASSERT_FALSE(body.is_null()) << "neither delivered nor durable";
    if (body["outcome"]["status"] == "completed") ++completed;
    if (body["outcome"] == json({{"error", "Computer stopped before execution began"},
                                 {"status", "execution_uncertain"}})) {
      ++uncertain;
    }
  }
  EXPECT_EQ(completed, 8);
  EXPECT_EQ(uncertain, 2);
}

}  // namespace
