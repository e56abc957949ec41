// The desktop worker on its own thread, driven the way the tray drives it,
// against the real runtime and a real tavik-devserver: the states it
// publishes for first starts, broken configurations, the device login, slow
// and cancelled starts, a home held by another process, and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/command_queue.h"
#include "desktop/desktop_worker.h"
#include "desktop/state.h"
#include "desktop/worker.h"
#include "e2e/serving.h"
#include "instance.h"
#include "support/devserver.h"
#include "support/run_async.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavik_link::desktop::CommandQueue;
using tavik_link::desktop::ConnectCommand;
using tavik_link::desktop::DesktopOptions;
using tavik_link::desktop::DesktopState;
using tavik_link::desktop::DesktopStatus;
using tavik_link::desktop::DesktopWorker;
using tavik_link::desktop::Presenter;
using tavik_link::desktop::QuitCommand;
using tavik_link::desktop::WorkerLaunch;
using Kind = DesktopStatus::Kind;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::TempDir;

// Tests the desktop state model, the command queue and the desktop worker, the last started on its
// own thread against a live development server. A RecordingPresenter collects every state the
// worker publishes, and the tests drive the worker through connect, cancel, request_stop and join.
// They steer the server with faults, login approvals and lease drops. ManualClock replaces the
// worker's sleep, so a start limit passes only when a test advances it. Every wait is bounded by
// kGuard, so a stuck worker fails the test instead of blocking it, and each worker test ends by
// checking that the home's ownership can be taken again.
constexpr auto kGuard = 60s;  // only stops a hang

// ---------------------------------------------------------------- states

TEST(DesktopState, EveryStatusHasItsBilingualLabel) {
  // Each status is paired with the exact label it must produce; the failed case shows that the
  // message passed to failed() follows "Failed: " in the label.
  const std::vector<std::pair<DesktopStatus, std::string>> cases{
      {DesktopStatus::of(Kind::NotConnected), "未连接 / Not connected"},
      {DesktopStatus::of(Kind::Loading), "正在读取配置 / Loading"},
      {DesktopStatus::of(Kind::ConfirmInBrowser), "等待浏览器确认 / Confirm in browser"},
      {DesktopStatus::of(Kind::Connecting), "正在连接 / Connecting"},
      {DesktopStatus::of(Kind::Stopping), "等待启动任务停止 / Stopping — finishing disk recovery"},
      {DesktopStatus::of(Kind::Connected), "已连接 / Connected to Vorn"},
      {DesktopStatus::of(Kind::Offline), "离线，正在重连 / Offline, reconnecting"},
      {DesktopStatus::of(Kind::Cancelled), "已取消 / Cancelled — retry available"},
      {DesktopStatus::failed("runtime stopped"), "失败 / Failed: runtime stopped"},
      {DesktopStatus::of(Kind::InvalidConfig), "配置损坏：保留原文件；修复后重试 / Invalid config"},
  };
  for (const auto& [status, label] : cases) {
    // A fresh state for each case, so no earlier transition can leak into the label under check.
    DesktopState state;
    state.transition(status);
    EXPECT_EQ(state.status_label(), label);
  }
}

// The second ConfirmInBrowser transition must keep the prompt set between the two, while any move
// to another kind clears it.
TEST(DesktopState, TheLoginPromptLastsOnlyWhileConfirmingInTheBrowser) {
  DesktopState state;
  state.transition(Kind::ConfirmInBrowser);
  // The prompt is set only after the first transition, so the repeated transition is what must
  // leave it alone.
  state.login_prompt = tavik_link::authorization::AuthorizationInfo{"AB-12", "http://127.0.0.1:9/verify", 60};
  state.transition(Kind::ConfirmInBrowser);
  EXPECT_TRUE(state.login_prompt.has_value());
  state.transition(Kind::Connecting);
  EXPECT_FALSE(state.login_prompt.has_value());
}

// ---------------------------------------------------------------- queue

TEST(CommandQueue, DeliversInOrderClosesWithItsSendersAndRefusesWithoutItsReceiver) {
  auto [sender, receiver] = CommandQueue::make();
  // The watch only supplies a subscription for the ConnectCommand payload; its value is never read
  // here.
  computer::sync::Watch<bool> flag(false);
  EXPECT_TRUE(sender.send(ConnectCommand{flag.subscribe()}));
  EXPECT_TRUE(sender.send(QuitCommand{}));
  {
    // Moving the sender into a scoped local destroys it at the closing brace, before anything is
    // received.
    auto dropped = std::move(sender);  // the last sender goes away: the queue closes, what is queued stays
  }
  // run_async drives each receive to completion on this thread; the first two yield the commands
  // in send order, and the third finds the queue closed and empty.
  auto first = test_support::run_async(receiver.receive());
  auto second = test_support::run_async(receiver.receive());
  auto third = test_support::run_async(receiver.receive());
  // Asserted so the dereferences below never touch an empty optional.
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<ConnectCommand>(*first));
  EXPECT_TRUE(std::holds_alternative<QuitCommand>(*second));
  EXPECT_FALSE(third.has_value());

  // A second queue whose receiver is dropped at once; send must then report failure instead of
  // queueing.
  auto ends = CommandQueue::make();
  { auto gone = std::move(ends.receiver); }
  EXPECT_FALSE(ends.sender.send(QuitCommand{}));
}

// ---------------------------------------------------------------- fakes

// The presentation as the tests see it: every state in order.
class RecordingPresenter : public Presenter {
 public:
  // Records the name of the calling thread with each state, so a test can check that every state
  // came from the worker's thread.
  void show(DesktopState state) override {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    threads_.insert(name);
    states_.push_back(std::move(state));
    // Wakes both wait_for and wait_for_interrupt; each re-checks its own predicate.
    changed_.notify_all();
  }
  void interrupted() override {
    std::lock_guard lock(mutex_);
    ++interrupts_;
    changed_.notify_all();
  }

  // The first state from index `from` on that satisfies `wanted`, with its
  // index; fails the test after the guard.
  std::pair<std::size_t, DesktopState> wait_for(const std::function<bool(const DesktopState&)>& wanted,
                                                std::size_t from = 0) {
    // The predicate rescans from `from` on every wake-up, so a state recorded before the call is
    // found at once and the earliest match is returned. For example, with kinds [Loading,
    // NotConnected, Loading], waiting for Loading from 1 gives index 2. On timeout it returns
    // index states_.size() and a default state, after logging every label shown.
    std::unique_lock lock(mutex_);
    std::size_t found = 0;
    bool ok = changed_.wait_for(lock, kGuard, [&] {
      for (std::size_t i = from; i < states_.size(); ++i) {
        if (wanted(states_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (!ok) {
      ADD_FAILURE() << "no such state; shown: " << describe_locked();
      return {states_.size(), DesktopState{}};
    }
    return {found, states_[found]};
  }
  // Shorthand that matches on the status kind only.
  std::pair<std::size_t, DesktopState> wait_for(Kind kind, std::size_t from = 0) {
    return wait_for([kind](const DesktopState& state) { return state.status.kind == kind; }, from);
  }
  // True once interrupted() has been called at least once; it does not reset.
  bool wait_for_interrupt() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return interrupts_ > 0; });
  }

  // Returns a copy taken under the lock, so callers can inspect it while the worker keeps
  // publishing.
  std::vector<DesktopState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Locks only through states(), so the kinds form one consistent snapshot.
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& state : states()) out.push_back(state.status.kind);
    return out;
  }
  std::string describe() const {
    std::lock_guard lock(mutex_);
    return describe_locked();
  }
  // The names of the threads the states came from.
  std::set<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Expects mutex_ to be held by the caller; wait_for calls it while its lock is still taken.
  std::string describe_locked() const {
    std::string out;
    for (const auto& state : states_) out += "[" + state.status_label() + "] ";
    return out;
  }

  // Mutable so the const accessors can still lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DesktopState> states_;
  std::set<std::string> threads_;
  int interrupts_ = 0;
};

// A clock that moves only when the test says so, for the start limit.
class ManualClock {
 public:
  // The returned callable keeps a raw pointer to this clock, so the clock must outlive any worker
  // that sleeps on it; workers here are locals of the test bodies and end before the fixture's
  // members.
  tavik_link::desktop::worker::Sleep sleeper() {
    return [this](std::chrono::steady_clock::duration duration) { return sleep(this, duration); };
  }
  // Publishes the new fake time; each pending sleep wakes and re-checks its deadline. For example,
  // a 30 s sleep begun at zero has a deadline of 30 s, and advance(30s) ends it.
  void advance(std::chrono::steady_clock::duration by) { now_.send(now_.borrow() + by); }
  // True once a sleep of `duration` has begun.
  bool wait_for_sleep(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, kGuard, [&] {
      return std::find(durations_.begin(), durations_.end(), duration) != durations_.end();
    });
  }

 private:
  // Static, taking the clock by pointer, because the coroutine outlives the lambda that starts it.
  // The deadline is fixed from the fake time when the sleep begins, and the duration is recorded
  // before the first wait, so wait_for_sleep cannot miss it. If the watch reports it is no longer
  // alive, the sleep returns early.
  static asio::awaitable<void> sleep(ManualClock* clock, std::chrono::steady_clock::duration duration) {
    auto now = clock->now_.subscribe();
    auto deadline = now.borrow_and_update() + duration;
    {
      std::lock_guard lock(clock->mutex_);
      clock->durations_.push_back(duration);
      clock->asked_.notify_all();
    }
    while (now.borrow_and_update() < deadline) {
      auto changing = now.changed();
      bool alive = co_await std::move(changing);
      if (!alive) co_return;
    }
  }

  // Fake time starts at zero and moves only through advance.
  computer::sync::Watch<std::chrono::steady_clock::duration> now_{std::chrono::steady_clock::duration::zero()};
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::chrono::steady_clock::duration> durations_;
};

// Polls `condition` until it holds; false after the guard.
bool eventually(const std::function<bool()>& condition) {
  // Real time, polled every 10 ms; unrelated to ManualClock.
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DesktopWorkerTest : public testing::Test {
 protected:
  // The fixture's server starts on construction, with a 50 ms keepalive option; nothing below runs
  // without it.
  void SetUp() override { ASSERT_TRUE(server.started()); }

  DesktopOptions options(const std::string& home) const {
    // no_browser is set so the login prompt is published but no browser is opened.
    return DesktopOptions{home, server.url(), "test-mac", user_home, /*no_browser=*/true};
  }

  // Signals are left alone, sleeps go through the manual clock, and every reconnect waits 5 ms
  // whatever the attempt number. A failed start is recorded as a test failure and returns nullptr,
  // which callers assert against.
  std::unique_ptr<DesktopWorker> start(const std::string& home, bool login_at_start) {
    WorkerLaunch launch{options(home), login_at_start, {}, /*watch_signals=*/false};
    launch.settings.sleep = clock.sleeper();
    launch.settings.runtime.reconnect_delay = [](std::uint32_t) { return 5ms; };
    auto started = DesktopWorker::start(std::move(launch), presenter);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return started ? std::move(*started) : nullptr;
  }

  // The lease of the first computer the operator endpoint reports for that id.
  nlohmann::json lease(const std::string& computer_id) const {
    return server.op("GET", "/operator/events?computer_id=" + computer_id)["computers"][0]["lease"];
  }
  // The server is shared by every case in a test, so callers compare counts taken before and after
  // an action, not absolute totals.
  std::size_t request_count(const std::string& endpoint) const { return server.requests(endpoint).size(); }

  // Ends the worker as the tray does after its loop, and checks that it
  // ended by itself and let go of the home.
  void quit(std::unique_ptr<DesktopWorker>& worker, const std::string& home) {
    // Stop is requested before join, as the tray does; acquiring ownership afterwards succeeds
    // only if the worker released the home's locks.
    worker->request_stop();
    auto joined = worker->join();
    EXPECT_TRUE(joined) << (joined ? "" : joined.error());
    EXPECT_TRUE(computer::Ownership::acquire(home)) << "the locks are still held";
  }

  DevServer server{test_support::DevServerOptions{{"--keepalive-ms", "50"}, {}}};
  TempDir dir;
  // user_home is the directory handed to the worker in its options and used as the file root for
  // tool calls; fresh_home starts without a configuration.
  std::string user_home = dir / "user";
  std::string fresh_home = dir / "computer";
  ManualClock clock;
  // Shared with the worker; tests that loop replace it before each start, because a worker keeps
  // the presenter it was started with.
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

bool has_prompt(const DesktopState& state) { return state.login_prompt.has_value(); }

// ---------------------------------------------------------------- first start

TEST_F(DesktopWorkerTest, AFirstStartLogsInAtOnceWithThePolicyAndWaitsForConnectWithout) {
  // Each pass gets its own home and presenter, so states and files from the other pass cannot
  // match.
  for (bool policy : {true, false}) {
    SCOPED_TRACE(policy ? "policy on" : "policy off");
    TempDir own;
    std::string home = own / "computer";
    presenter = std::make_shared<RecordingPresenter>();
    // Counted before the worker starts, so the pass without the policy can prove that no login was
    // begun before Connect.
    std::size_t starts = request_count("login.start");
    auto worker = start(home, policy);
    ASSERT_TRUE(worker);
    std::size_t from = 0;
    if (!policy) {
      // Without the policy the worker stops at NotConnected; its index becomes the point from
      // which the prompt is looked for after Connect.
      from = presenter->wait_for(Kind::NotConnected).first;
      EXPECT_EQ(presenter->kinds(), (std::vector<Kind>{Kind::Loading, Kind::NotConnected}));
      EXPECT_EQ(request_count("login.start"), starts);
      ASSERT_TRUE(worker->connect());
    }
    auto [at, prompted] = presenter->wait_for(has_prompt, from);
    // With the policy the kinds up to the prompt are Loading and two ConfirmInBrowser; without it,
    // Loading and NotConnected come first.
    std::vector<Kind> expected{Kind::Loading, Kind::ConfirmInBrowser, Kind::ConfirmInBrowser};
    if (!policy) expected.insert(expected.begin(), {Kind::Loading, Kind::NotConnected});
    EXPECT_EQ(presenter->kinds(), expected);
    EXPECT_EQ(prompted.status.kind, Kind::ConfirmInBrowser);
    EXPECT_EQ(prompted.server, server.url());
    // No computer id exists until a login is approved.
    EXPECT_FALSE(prompted.computer_id.has_value());
    ASSERT_TRUE(prompted.login_prompt);
    EXPECT_THAT(prompted.login_prompt->user_code, testing::MatchesRegex("[A-Z]{4}-[0-9]{4}"));
    EXPECT_THAT(prompted.login_prompt->verification_uri,
                testing::StartsWith(server.url() + "/computer/login/verify?user_code="));
    EXPECT_EQ(prompted.login_prompt->expires_in, 600u);

    // Cancel ends the login at the server too, and leaves no configuration.
    std::size_t cancels = request_count("login.cancel");
    worker->cancel();
    // Searched from the prompt's index so only the cancellation's state can match.
    auto [end, cancelled] = presenter->wait_for(Kind::Cancelled, at);
    EXPECT_FALSE(cancelled.login_prompt.has_value());
    EXPECT_EQ(request_count("login.cancel"), cancels + 1);
    EXPECT_FALSE(std::filesystem::exists(home + "/config.json"));
    quit(worker, home);
    // Quitting after a cancellation must publish nothing more, so Cancelled stays the last state.
    EXPECT_EQ(presenter->states().size(), end + 1);
  }
}

TEST_F(DesktopWorkerTest, ALoginApprovedThroughTheOperatorConnectsAndQuitEndsCleanly) {
  auto worker = start(fresh_home, true);
  ASSERT_TRUE(worker);
  auto [at, prompted] = presenter->wait_for(has_prompt);
  // Approves the displayed code through the server's operator side, standing in for the user's
  // browser.
  server.approve_login(prompted.login_prompt->user_code);

  auto [connected_at, connected] = presenter->wait_for(Kind::Connected, at);
  nlohmann::json saved = nlohmann::json::parse(test_support::read_file(fresh_home + "/config.json"));
  EXPECT_EQ(connected.computer_id, saved["computerId"].get<std::string>());
  EXPECT_EQ(connected.server, saved["vornServerUrl"].get<std::string>());
  EXPECT_FALSE(connected.login_prompt.has_value());
  std::vector<Kind> kinds = presenter->kinds();
  // Only the states after the prompt are compared, since the kinds before it are covered by the
  // first-start test.
  EXPECT_EQ(std::vector<Kind>(kinds.begin() + static_cast<long>(at) + 1, kinds.end()),
            (std::vector<Kind>{Kind::Connecting, Kind::Connected}));
  // The lease opens on the server side, so it is polled until it shows.
  EXPECT_TRUE(eventually([&] { return lease(*connected.computer_id)["open"].get<bool>(); }));

  // Connect while connected is ignored: the connection goes on, and a loss
  // that comes after it shows as usual, without a new attempt.
  EXPECT_TRUE(worker->connect());
  // Dropping the lease server-side breaks the stream, which the worker must report as Offline and
  // then reconnect.
  server.op("POST", "/operator/leases/drop", {{"computer_id", *connected.computer_id}});
  auto [offline_at, offline] = presenter->wait_for(Kind::Offline, connected_at);
  auto [back_at, back] = presenter->wait_for(Kind::Connected, offline_at);

  // Stopping as the tray does after its loop raises the flag before Quit, so
  // the runtime is shut down as a cancelled attempt and the worker ends.
  quit(worker, fresh_home);
  kinds = presenter->kinds();
  EXPECT_EQ(std::vector<Kind>(kinds.begin() + static_cast<long>(at) + 1, kinds.end()),
            (std::vector<Kind>{Kind::Connecting, Kind::Connected, Kind::Offline, Kind::Connected, Kind::Cancelled}))
      << presenter->describe();
  // The lease closes shortly after the worker ends, so it is polled.
  EXPECT_TRUE(eventually([&] { return !lease(*connected.computer_id)["open"].get<bool>(); }));
}

TEST_F(DesktopWorkerTest, TheDesktopRuntimeRecordsWhatItDidInTheHomesActivityJournal) {
  auto worker = start(fresh_home, true);
  ASSERT_TRUE(worker);
  auto [at, prompted] = presenter->wait_for(has_prompt);
  server.approve_login(prompted.login_prompt->user_code);
  auto [connected_at, connected] = presenter->wait_for(Kind::Connected, at);
  const std::string computer_id = *connected.computer_id;
  // The tool call below reads data.txt under user_home, so the file must exist first.
  std::filesystem::create_directories(user_home);
  test_support::write_file(user_home + "/data.txt", "x");
  // The payload targets a directory object rooted at user_home for this computer, and reads a path
  // relative to it.
  nlohmann::json payload{
      {"invocationId", "desktop-read"},
      {"toolName", "computer.Directory.read_file"},
      {"threadId", "thread-1"},
      {"arguments",
       {{"self", {{"type", "computer.Directory"}, {"state", {{"computerId", computer_id}, {"path", user_home}}}}},
        {"args", {{"path", "data.txt"}}}}}};
  // Queues the event on the computer's stream; the connected worker receives and runs it.
  server.enqueue_event(computer_id, {{"type", "computer.tool.execute"}, {"payload", payload}});
  const std::string journal = fresh_home + "/activity.jsonl";
  // The journal is written asynchronously, so it is polled until it contains the invocation id.
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(journal) &&
           test_support::read_file(journal).find("\"desktop-read\"") != std::string::npos;
  }));
  quit(worker, fresh_home);
}

// ---------------------------------------------------------------- broken configurations

TEST_F(DesktopWorkerTest, AnUnusableConfigurationIsShownAsInvalidAndLeftByteForByte) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
  };
  // Builds a writer for a well-formed JSON file with the given fields, so each case breaks exactly
  // one field.
  auto json_file = [this](const std::string& server_url, const std::string& id, const std::string& credential) {
    return [=](const std::string& file) {
      test_support::write_file(file, nlohmann::json{{"vornServerUrl", server_url},
                                                    {"computerId", id},
                                                    {"credential", credential}}
                                         .dump(2));
    };
  };
  // Every case must leave the worker unable to use the file: broken JSON, blank fields, an
  // unaccepted server URL, or a path that is not a regular file.
  const std::vector<Case> cases{
      {"invalid JSON", [](const std::string& file) { test_support::write_file(file, "{\"vornServerUrl\": \"http://x\",\n"); }},
      {"blank credential", json_file(server.url(), "computer-1", " \t ")},
      {"blank computer id", json_file(server.url(), "\n", "secret")},
      {"server with a query", json_file(server.url() + "/?a=b", "computer-1", "secret")},
      {"plain http to another host", json_file("http://example.com", "computer-1", "secret")},
      {"dangling link", [](const std::string& file) { std::filesystem::create_symlink("missing.json", file); }},
      {"a directory", [](const std::string& file) { std::filesystem::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    std::string home = own / "computer";
    std::filesystem::create_directory(home);
    ::chmod(home.c_str(), 0700);
    std::string file = home + "/config.json";
    c.make(file);
    // symlink_status records a link as a link instead of following it; bytes are read only from a
    // regular file, and stay empty for a directory or a dangling link.
    auto before = std::filesystem::symlink_status(file).type();
    std::string bytes = before == std::filesystem::file_type::regular ? test_support::read_file(file) : "";

    presenter = std::make_shared<RecordingPresenter>();
    auto worker = start(home, true);
    ASSERT_TRUE(worker);
    // The state shows the server from the options, not from the file, and no computer id.
    auto [at, invalid] = presenter->wait_for(Kind::InvalidConfig);
    EXPECT_EQ(invalid.server, server.url());
    EXPECT_FALSE(invalid.computer_id.has_value());
    // Connect tries again and finds the same file.
    ASSERT_TRUE(worker->connect());
    // Searched from after the first InvalidConfig, so only the reload's state can match.
    presenter->wait_for(Kind::InvalidConfig, at + 1);
    quit(worker, home);
    EXPECT_EQ(presenter->kinds(),
              (std::vector<Kind>{Kind::Loading, Kind::InvalidConfig, Kind::Loading, Kind::InvalidConfig}));
    // An invalid file must never lead to a login, even with the login policy on.
    EXPECT_EQ(request_count("login.start"), 0u);
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(test_support::read_file(file), bytes);
    }
    if (before == std::filesystem::file_type::symlink) {
      EXPECT_EQ(std::filesystem::read_symlink(file), "missing.json");
    }
  }
}

// ---------------------------------------------------------------- slow starts

TEST_F(DesktopWorkerTest, CancellingASlowStartShowsStoppingUntilTheStartHasDrained) {
  // EnrolledHome provides a home that already has a configuration; its bytes are kept to show that
  // cancelling leaves them unchanged.
  EnrolledHome home(server);
  std::string bytes = test_support::read_file(home.home + "/config.json");
  // A 4 s delay on the events endpoint keeps the start waiting for its lease, so the cancel lands
  // mid-start.
  server.add_fault({{"kind", "delay"}, {"endpoint", "events"}, {"delay_ms", 4000}});
  auto worker = start(home.home, true);
  ASSERT_TRUE(worker);
  auto [at, connecting] = presenter->wait_for(Kind::Connecting);
  EXPECT_EQ(connecting.computer_id, home.computer_id);
  EXPECT_EQ(connecting.server, server.url());
  // Waiting for the request guarantees the cancel reaches a start that is already talking to the
  // server.
  server.wait_for_requests("events", 1);  // the start waits for its lease
  worker->cancel();
  presenter->wait_for(Kind::Cancelled, at);
  // Stopping sits between Connecting and Cancelled: the worker waits for the start to finish
  // before reporting the cancellation.
  EXPECT_EQ(presenter->kinds(), (std::vector<Kind>{Kind::Loading, Kind::Connecting, Kind::Stopping, Kind::Cancelled}));
  // The start ran to its end (the lease was opened) and the runtime it made was shut down.
  EXPECT_EQ(lease(home.computer_id)["opened"].get<int>(), 1);
  EXPECT_TRUE(eventually([&] { return !lease(home.computer_id)["open"].get<bool>(); }));
  EXPECT_EQ(test_support::read_file(home.home + "/config.json"), bytes);

  // A retry has a flag of its own: the old cancellation does not touch it.
  std::size_t cancelled_at = presenter->states().size() - 1;
  ASSERT_TRUE(worker->connect());
  presenter->wait_for(Kind::Connected, cancelled_at);
  quit(worker, home.home);
}

TEST_F(DesktopWorkerTest, AStartBeyondThirtySecondsIsDrainedAndFails) {
  EnrolledHome home(server);
  std::string bytes = test_support::read_file(home.home + "/config.json");
  // The delayed events request keeps the start pending in real time while the fake clock moves
  // past the limit.
  server.add_fault({{"kind", "delay"}, {"endpoint", "events"}, {"delay_ms", 4000}});
  auto worker = start(home.home, true);
  ASSERT_TRUE(worker);
  presenter->wait_for(Kind::Connecting);
  // Advancing only after the 30 s sleep has begun ensures the advance reaches that sleep.
  ASSERT_TRUE(clock.wait_for_sleep(30s));
  clock.advance(30s);
  auto [at, failed] = presenter->wait_for(Kind::Failed);
  EXPECT_EQ(failed.status_label(), "失败 / Failed: connection timed out; startup drained; configuration kept");
  EXPECT_EQ(presenter->kinds(), (std::vector<Kind>{Kind::Loading, Kind::Connecting, Kind::Stopping, Kind::Failed}));
  EXPECT_EQ(lease(home.computer_id)["opened"].get<int>(), 1);
  EXPECT_TRUE(eventually([&] { return !lease(home.computer_id)["open"].get<bool>(); }));
  EXPECT_EQ(test_support::read_file(home.home + "/config.json"), bytes);
  quit(worker, home.home);
}

// ---------------------------------------------------------------- while connected

TEST_F(DesktopWorkerTest, TheConnectionStatusIsFollowedAndARefusalLeavesARetry) {
  EnrolledHome home(server);
  // Started without the login policy; the configured home still connects straight away.
  auto worker = start(home.home, false);
  ASSERT_TRUE(worker);
  auto [connected_at, connected] = presenter->wait_for(Kind::Connected);
  EXPECT_EQ(connected.computer_id, home.computer_id);

  // A lost stream whose first reopening fails: offline, then connected again.
  server.add_fault({{"kind", "respond"}, {"endpoint", "events"}, {"status", 503}});
  server.op("POST", "/operator/leases/drop", {{"computer_id", home.computer_id}});
  auto [offline_at, offline] = presenter->wait_for(Kind::Offline, connected_at);
  auto [back_at, back] = presenter->wait_for(Kind::Connected, offline_at);

  // A refused lease fails the attempt with the refusal; Connect tries again.
  server.add_fault({{"kind", "refuse-lease"}, {"status", 401}});
  server.op("POST", "/operator/leases/drop", {{"computer_id", home.computer_id}});
  auto [lost_at, lost] = presenter->wait_for(Kind::Offline, back_at);
  auto [refused_at, refused] = presenter->wait_for(Kind::Failed, lost_at);
  EXPECT_THAT(refused.status.message, testing::StartsWith("unauthorized: "));

  // The start itself refused: failed with the runtime's error.
  ASSERT_TRUE(worker->connect());
  // Searched from after the refusal, so this match is the failure of the new start.
  auto [start_failed_at, start_failed] = presenter->wait_for(Kind::Failed, refused_at + 1);
  EXPECT_THAT(start_failed.status.message, testing::StartsWith("unauthorized: "));

  // With the faults cleared, a further Connect reaches Connected again.
  server.clear_faults();
  ASSERT_TRUE(worker->connect());
  presenter->wait_for(Kind::Connected, start_failed_at);
  quit(worker, home.home);

  std::vector<Kind> kinds = presenter->kinds();
  // Each Connect adds Loading and Connecting before its outcome, and the final quit adds
  // Cancelled.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Loading, Kind::Connecting, Kind::Connected, Kind::Offline,
                                      Kind::Connected, Kind::Offline, Kind::Failed, Kind::Loading, Kind::Connecting, Kind::Failed,
                                      Kind::Loading, Kind::Connecting, Kind::Connected, Kind::Cancelled}))
      << presenter->describe();
}

// ---------------------------------------------------------------- the home

TEST_F(DesktopWorkerTest, AHomeHeldByAnotherProcessFailsOnceAndEndsTheWorker) {
  EnrolledHome home(server);
  // A second process serves the same home and holds its ownership before the worker starts.
  auto other = test_support::serve(home);
  ASSERT_TRUE(other->wait_for_err("is serving")) << other->err();

  auto worker = start(home.home, true);
  ASSERT_TRUE(worker);
  // With the home held, the worker's first and only state is this failure.
  auto [at, failed] = presenter->wait_for(Kind::Failed);
  EXPECT_EQ(failed.status_label(), "失败 / Failed: Computer is already running for this configuration");
  EXPECT_EQ(failed.server, server.url());
  // The worker has ended: a later Connect finds nobody.
  EXPECT_TRUE(eventually([&] { return !worker->connect(); }));
  EXPECT_TRUE(worker->join());
  EXPECT_EQ(presenter->states().size(), 1u) << presenter->describe();
  // The worker never opened a lease, so the count stays at the other process's one.
  EXPECT_EQ(lease(home.computer_id)["opened"].get<int>(), 1);  // only the other process's
}

TEST_F(DesktopWorkerTest, SigtermReachesThePresentationAndTheWorkerStillEndsInOrder) {
  // Started with signal watching on and the real sleep, since no start limit is reached here.
  WorkerLaunch launch{options(fresh_home), false, {}, /*watch_signals=*/true};
  auto started = DesktopWorker::start(std::move(launch), presenter);
  ASSERT_TRUE(started) << started.error();
  auto worker = std::move(*started);
  presenter->wait_for(Kind::NotConnected);
  // The signal goes to this whole process; the worker's watcher must turn it into interrupted() on
  // the presenter.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(presenter->wait_for_interrupt());
  quit(worker, fresh_home);
  // The signal publishes no state of its own; the worker still ends through the normal quit.
  EXPECT_EQ(presenter->kinds(), (std::vector<Kind>{Kind::Loading, Kind::NotConnected}));
  // Linux keeps 15 bytes of a thread's name.
  EXPECT_THAT(presenter->threads(), testing::ElementsAre(testing::StartsWith("computer-deskto")));
}

// A presentation whose first state throws: the worker ends by an exception.
class ThrowingPresenter : public Presenter {
 public:
  // Throws on the first state the worker publishes, which ends the worker's thread by an
  // exception.
  void show(DesktopState) override { throw std::runtime_error("presentation broke"); }
  void interrupted() override {}
};

TEST_F(DesktopWorkerTest, AWorkerThatEndsByAnExceptionIsReportedAsPanickedAndLetsGoOfTheHome) {
  WorkerLaunch launch{options(fresh_home), true, {}, /*watch_signals=*/false};
  auto started = DesktopWorker::start(std::move(launch), std::make_shared<ThrowingPresenter>());
  ASSERT_TRUE(started) << started.error();
  auto worker = std::move(*started);
  // Join reports the exception as an error, and a second join returns the same error.
  auto joined = worker->join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Computer desktop worker panicked");
  EXPECT_EQ(worker->join().error(), "Computer desktop worker panicked");
  EXPECT_FALSE(worker->connect());
  // Even after the exception, the home's ownership can be taken again.
  EXPECT_TRUE(computer::Ownership::acquire(fresh_home));
}

}  // namespace
