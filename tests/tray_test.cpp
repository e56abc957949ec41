// The tray without a display: the menu as data, the language, the icon, and
// the main-thread loop driven through a fake toolkit, with the real desktop
// worker against a real tavik-devserver where the loop starts one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "cli_environment.h"
#include "desktop/state.h"
#include "e2e/serving.h"
#include "instance.h"
#include "support/devserver.h"
#include "support/test_support.h"
#include "tray/icon.h"
#include "tray/language.h"
#include "tray/menu.h"
#include "tray/presentation.h"
#include "tray/tray.h"
#include "tray/tray_loop.h"

namespace {

using namespace std::chrono_literals;
using tavik_link::desktop::DesktopOptions;
using tavik_link::desktop::DesktopState;
using tavik_link::desktop::DesktopStatus;
using Kind = DesktopStatus::Kind;
using namespace tavik_link::tray;
using test_support::DevServer;
using test_support::TempDir;

// The upper bound for every wait in the fake toolkit and the helpers; a correct run ends long
// before it, so reaching it means a hang.
constexpr auto kGuard = 60s;  // only stops a hang

// Builds a state with a fixed server and the given status kind and message; every other field
// keeps its default.
DesktopState state_of(Kind kind, std::string message = {}) {
  DesktopState state;
  state.server = "https://tavik.example";
  state.status = {kind, std::move(message)};
  return state;
}

// Flattens entries to their texts, with each separator as "---", so a whole menu compares as one
// vector.
std::vector<std::string> texts(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.item == MenuItem::Separator ? "---" : entry.text);
  return out;
}

// ---------------------------------------------------------------- language

TEST(TrayLanguage, ChineseOnlyWhenThePreferenceStartsWithZh) {
  // Chinese only when the first language, after leading whitespace, quotes and parentheses, starts
  // with zh in any case; "xzh" and a list led by en-US stay English.
  const std::vector<std::pair<std::string, Language>> cases{
      {"zh_CN.UTF-8", Language::Chinese},
      {"ZH_tw", Language::Chinese},
      {"(\n    \"zh-Hans-CN\",\n    \"en-CN\"\n)", Language::Chinese},  // the system's list of languages
      {"  \"zh", Language::Chinese},
      {"zh", Language::Chinese},
      {"z", Language::English},
      {"", Language::English},
      {"en_US.UTF-8", Language::English},
      {"(\n    \"en-US\",\n    \"zh-Hans\"\n)", Language::English},
      {"C", Language::English},
      {"xzh", Language::English},
  };
  for (const auto& [preference, language] : cases) {
    EXPECT_EQ(language_of(preference), language) << preference;
  }
}

TEST(TrayLanguage, TheLocaleVariablesAreReadInTheirOrderOfPrecedence) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  };
  // LC_ALL wins over LC_MESSAGES, which wins over LANG; an empty LC_ALL is passed over, so LANG
  // decides the fourth case, and with none set the language is English.
  const std::vector<Case> cases{
      {nullptr, nullptr, "zh_CN.UTF-8", Language::Chinese},
      {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", Language::English},
      {"zh_TW.UTF-8", "en_US.UTF-8", "en_US.UTF-8", Language::Chinese},
      {"", nullptr, "zh_CN.UTF-8", Language::Chinese},  // an empty value does not count
      {nullptr, nullptr, nullptr, Language::English},
  };
  // Sets or removes each variable so every case starts from exactly the three values it lists.
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  // After the loop all three variables are unset, so later tests in this process do not inherit
  // the last case's locale.
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(detect_language(), c.expected);
  }
  set("LC_ALL", nullptr);
  set("LC_MESSAGES", nullptr);
  set("LANG", nullptr);
}

// ---------------------------------------------------------------- menu

TEST(TrayMenu, EveryStatusLaysOutItsItemsInOrder) {
  // Only a state whose login_prompt is set shows the code and the authorization link; the same
  // kind without one appears below with just Cancel.
  DesktopState prompt = state_of(Kind::ConfirmInBrowser);
  prompt.login_prompt = tavik_link::authorization::AuthorizationInfo{"ABCD-1234", "https://tavik.example/v", 600};
  struct Case {
    DesktopState state;
    std::vector<std::string> english;
    std::vector<std::string> chinese;
  };
  // Each status shows its title line, then its own actions, then a separator, Diagnostics and
  // Quit, which every case here ends with.
  const std::vector<Case> cases{
      {state_of(Kind::NotConnected),
       {"mac — Not connected", "Connect to Tavik", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 未连接", "连接 Tavik", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Loading),
       {"mac — Loading", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 正在读取配置", "---", "诊断", "退出 Tavik Link"}},
      {prompt,
       {"mac — Confirm in browser", "Code: ABCD-1234", "Open authorization page", "Cancel", "---", "Diagnostics",
        "Quit Tavik Link"},
       {"mac — 等待浏览器确认", "验证码: ABCD-1234", "打开授权网页", "取消", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::ConfirmInBrowser),  // no prompt yet: nothing to open
       {"mac — Confirm in browser", "Cancel", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 等待浏览器确认", "取消", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Connecting),
       {"mac — Connecting", "Cancel", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 正在连接", "取消", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Stopping),
       {"mac — Stopping", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 正在停止", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Connected),
       {"mac — Connected", "Open Tavik", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 已连接", "打开 Tavik", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Offline),
       {"mac — Reconnecting", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 正在重连", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Cancelled),
       {"mac — Cancelled", "Connect to Tavik", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 已取消", "连接 Tavik", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::Failed, "runtime stopped"),
       {"mac — Connection failed", "Connect to Tavik", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 连接失败", "连接 Tavik", "---", "诊断", "退出 Tavik Link"}},
      {state_of(Kind::InvalidConfig),
       {"mac — Invalid configuration", "Connect to Tavik", "---", "Diagnostics", "Quit Tavik Link"},
       {"mac — 配置损坏", "连接 Tavik", "---", "诊断", "退出 Tavik Link"}},
  };
  // A fresh menu per language and per case, so nothing from an earlier update carries into the
  // check.
  for (const auto& c : cases) {
    // Names a failing case by its English title.
    SCOPED_TRACE(c.english.front());
    DesktopMenu english(Language::English, "mac");
    EXPECT_EQ(texts(english.update(c.state).top), c.english);
    DesktopMenu chinese(Language::Chinese, "mac");
    EXPECT_EQ(texts(chinese.update(c.state).top), c.chinese);
    // Actions are enabled; information lines never are.
    for (const auto& entry : english.view().top) {
      bool information = entry.item == MenuItem::Status || entry.item == MenuItem::Code ||
                         entry.item == MenuItem::Separator;
      EXPECT_EQ(entry.enabled, !information) << entry.text;
    }
  }
}

// Diagnostics list computer id, server, error and a folder action; with no computer_id the id line
// says not authorized, and a Failed status's message becomes the error line.
TEST(TrayMenu, TheDiagnosticsSayWhoWhereAndWhatWentWrong) {
  DesktopMenu english(Language::English, "mac");
  DesktopMenu chinese(Language::Chinese, "mac");
  DesktopState failed = state_of(Kind::Failed, "unauthorized: no");
  EXPECT_EQ(texts(english.update(failed).diagnostics),
            (std::vector<std::string>{"Computer ID: Not authorized", "Server: https://tavik.example",
                                      "Error: unauthorized: no", "Open configuration folder"}));
  EXPECT_EQ(texts(chinese.update(failed).diagnostics),
            (std::vector<std::string>{"Computer ID: 尚未授权", "服务器: https://tavik.example", "错误: unauthorized: no",
                                      "打开配置目录"}));
  DesktopState connected = state_of(Kind::Connected);
  connected.computer_id = "c-1";
  EXPECT_EQ(texts(english.update(connected).diagnostics),
            (std::vector<std::string>{"Computer ID: c-1", "Server: https://tavik.example", "No error",
                                      "Open configuration folder"}));
  // Index 2 is the error line, which reads "no error" when the status carries no message.
  EXPECT_EQ(texts(chinese.update(connected).diagnostics)[2], "无错误");
  EXPECT_EQ(english.view().diagnostics_title, "Diagnostics");
}

// show_cancelling rewrites the current menu: the title becomes the cancelling word and Cancel is
// disabled so it cannot be chosen twice; the next update gives the new state's normal menu again.
TEST(TrayMenu, CancellingIsShownUntilTheNextState) {
  for (auto [language, word] : {std::pair{Language::English, "Cancelling…"}, std::pair{Language::Chinese, "正在取消…"}}) {
    DesktopMenu menu(language, "mac");
    menu.update(state_of(Kind::Connecting));
    const MenuView& view = menu.show_cancelling();
    EXPECT_EQ(view.top[0].text, word);
    auto cancel = std::find_if(view.top.begin(), view.top.end(),
                               [](const MenuEntry& e) { return e.item == MenuItem::Cancel; });
    ASSERT_NE(cancel, view.top.end());
    EXPECT_FALSE(cancel->enabled);
    EXPECT_EQ(menu.update(state_of(Kind::Cancelled)).top[0].text, language == Language::English
                                                                      ? "mac — Cancelled"
                                                                      : "mac — 已取消");
  }
}

TEST(TrayMenu, TheTooltipNamesTheCodeWhileOneIsShown) {
  // The tooltip puts the application name before the menu title and appends the code only when one
  // is given.
  EXPECT_EQ(tooltip("mac — Connected", std::nullopt), "Tavik Link — mac — Connected");
  EXPECT_EQ(tooltip("mac — Confirm in browser", "ABCD-1234"), "Tavik Link — mac — Confirm in browser — ABCD-1234");
  // settings_page appends /settings whether or not the server address ends with a slash, never
  // doubling it.
  EXPECT_EQ(settings_page("https://tavik.example"), "https://tavik.example/settings");
  EXPECT_EQ(settings_page("https://tavik.example/"), "https://tavik.example/settings");
}

// ---------------------------------------------------------------- icon

TEST(TrayIcon, IsABlackGlyphOnTransparency) {
  // icon() holds four bytes per pixel with alpha last, so 5184 bytes are 1296 pixels.
  const IconPixels& pixels = icon();
  ASSERT_EQ(pixels.size(), 5184u);
  int opaque = 0;
  int clear = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    EXPECT_EQ(pixels[i] | pixels[i + 1] | pixels[i + 2], 0) << "a template image is drawn only by its alpha";
    if (pixels[i + 3] == 255) ++opaque;
    if (pixels[i + 3] == 0) ++clear;
  }
  // Both fully opaque and fully clear pixels must be present in number; other alpha values are
  // allowed.
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 500);
}

TEST(TrayIcon, IsVisibleOnlyWhollyInsideOneMonitor) {
  // Two monitors side by side, as x, y, width, height: the first spans x 0 to 1440, the second
  // 1440 to 3360.
  const std::vector<Rect> monitors{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
  const std::vector<std::pair<std::optional<Rect>, bool>> cases{
      {Rect{1300, 0, 22, 22}, true},
      {Rect{1418, 0, 22, 22}, true},    // touching the right edge
      {Rect{1430, 0, 22, 22}, false},   // across two monitors
      {Rect{2000, 10, 22, 22}, true},   // on the second
      {Rect{-30, 0, 22, 22}, false},    // off every screen
      {Rect{100, 890, 22, 22}, false},  // partly below
      {Rect{100, 0, 0, 22}, false},     // no width
      {Rect{100, 0, 22, 0}, false},     // no height
      {std::nullopt, false},            // not placed at all
  };
  // An icon counts only with positive size and lying wholly inside one monitor: x 1418 plus width
  // 22 ends at 1440, the first monitor's edge, so it is visible, while 1430 ends at 1452 and
  // crosses into the second.
  for (const auto& [rect, visible] : cases) {
    EXPECT_EQ(visible_on_monitor(rect, monitors), visible) << (rect ? rect->x : -1);
  }
  // With no monitors at all, nothing is visible.
  EXPECT_FALSE(visible_on_monitor(Rect{0, 0, 22, 22}, {}));
}

// ---------------------------------------------------------------- loop

// A toolkit without a screen: a queue of posted work run on the loop's
// thread, ticks on a clock of its own that moves a tick per tick, and
// everything the loop did to the icon and the menu, for the test's thread
// to wait on.
class FakeToolkit : public Toolkit {
 public:
  // When set, show_icon fails with this text, as a toolkit that cannot build the icon would.
  std::optional<std::string> icon_error;
  // What icon_rectangle reports; it is read on the loop thread without the lock, so tests set it
  // before starting the loop.
  std::optional<Rect> rect = Rect{1000, 0, 22, 22};
  // The screens the loop checks the icon against; the default rect, x 1000 and width 22, ends at
  // 1022 and fits inside this 1024-wide screen.
  std::vector<Rect> screens{{0, 0, 1024, 768}};

  // The fake clock that hooks.now reads; it moves only inside run, by one tick length per tick, so
  // timing checks are exact.
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Fails before touching any state when icon_error is set; otherwise records the tooltip and menu
  // and wakes waiters.
  std::expected<void, std::string> show_icon(const std::string& tooltip, const MenuView& menu) override {
    if (icon_error) return std::unexpected(*icon_error);
    std::lock_guard lock(mutex_);
    shown_ = true;
    tooltip_ = tooltip;
    menu_ = menu;
    changed_.notify_all();
    return {};
  }
  void set_menu(const MenuView& menu) override {
    std::lock_guard lock(mutex_);
    menu_ = menu;
    changed_.notify_all();
  }
  void set_tooltip(const std::string& tooltip) override {
    std::lock_guard lock(mutex_);
    tooltip_ = tooltip;
  }
  // Counts hide-and-show attempts; the loop makes one when the icon is not on a screen.
  void reshow_icon() override {
    std::lock_guard lock(mutex_);
    ++reshows_;
  }
  std::optional<Rect> icon_rectangle() override { return rect; }
  std::vector<Rect> monitors() override { return screens; }

  // Runs the loop on the caller's thread: posted work first, in order, then a tick while ticks are
  // on, otherwise a wait for work or exit. The lock is released around each callback so the
  // callback can call back into the toolkit, for example set_menu, post or exit, without deadlock.
  void run(LoopEvents& events, std::chrono::milliseconds tick) override {
    events.started();
    std::unique_lock lock(mutex_);
    while (!exited_) {
      if (!posted_.empty()) {
        auto work = std::move(posted_.front());
        posted_.pop_front();
        lock.unlock();
        work(events);
        lock.lock();
      } else if (ticking_) {
        // Ticks follow one another with no real delay; the clock advances by tick each time, so 25
        // ticks of 200 ms are five seconds of fake time.
        now_ += tick;
        ++ticks_;
        lock.unlock();
        events.tick();
        lock.lock();
      } else if (!changed_.wait_for(lock, kGuard, [&] { return exited_ || !posted_.empty(); })) {
        ADD_FAILURE() << "the loop waited for nothing";
        break;
      }
    }
    // Work still queued at exit is dropped, so none of it runs after run returns.
    posted_.clear();
  }
  // After this, the loop only runs posted work and waits between items.
  void stop_ticks() override {
    std::lock_guard lock(mutex_);
    ticking_ = false;
  }
  void exit() override {
    std::lock_guard lock(mutex_);
    exited_ = true;
    changed_.notify_all();
  }
  // Wraps plain work so it shares one queue with clicks; both run in posting order on the loop
  // thread.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back([work = std::move(work)](LoopEvents&) { work(); });
    changed_.notify_all();
  }

  // From the test's thread: as if the item were chosen in the menu.
  void click(MenuItem item) {
    std::lock_guard lock(mutex_);
    // The click runs on the loop thread, as a real menu callback would, after anything already
    // posted.
    posted_.push_back([item](LoopEvents& events) { events.clicked(item); });
    changed_.notify_all();
  }
  // Clicks, and gives the menu as the click left it, before any state the
  // worker publishes afterwards.
  MenuView click_and_look(MenuItem item) {
    std::promise<MenuView> seen;
    {
      std::lock_guard lock(mutex_);
      // The menu is read in the same work item right after the click, so no state the worker
      // publishes later can appear in it.
      posted_.push_back([&, item](LoopEvents& events) {
        events.clicked(item);
        seen.set_value(menu());
      });
      changed_.notify_all();
    }
    // Blocks this thread until the loop has run the click.
    return seen.get_future().get();
  }
  // Waits until the menu satisfies `wanted`.
  bool wait_for_menu(const std::function<bool(const MenuView&)>& wanted) {
    std::unique_lock lock(mutex_);
    // show_icon and set_menu notify changed_, so the predicate is checked again on each menu
    // change; the result is false once kGuard passes.
    return changed_.wait_for(lock, kGuard, [&] { return wanted(menu_); });
  }
  // Waits until the status line (the menu's first entry) reads `title`.
  bool wait_for_title(const std::string& title) {
    return wait_for_menu([&](const MenuView& menu) { return !menu.top.empty() && menu.top[0].text == title; });
  }
  MenuView menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  int reshows() const {
    std::lock_guard lock(mutex_);
    return reshows_;
  }
  int ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }

 private:
  // Guards the fields below; mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Work waiting for the loop thread; each item receives the loop's events.
  std::deque<std::function<void(LoopEvents&)>> posted_;
  // Starts at steady_clock's epoch and moves only by ticks.
  std::chrono::steady_clock::time_point now_{};
  bool ticking_ = true;
  bool exited_ = false;
  bool shown_ = false;
  int reshows_ = 0;
  int ticks_ = 0;
  std::string tooltip_;
  MenuView menu_;
};

// True if any top-level entry has this item.
bool has_item(const MenuView& view, MenuItem item) {
  return std::any_of(view.top.begin(), view.top.end(), [item](const MenuEntry& e) { return e.item == item; });
}

class TrayLoopTest : public testing::Test {
 protected:
  // Pins English through LANG and clears the variables that would take precedence, so menu titles
  // in these tests are English.
  void SetUp() override {
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }
  void TearDown() override {
    if (runner_.joinable()) {
      toolkit.exit();  // a failed test may leave the loop running
      runner_.join();
    }
    ::unsetenv("LANG");
  }

  // Hooks with the fake clock and a worker start that is only counted.
  LoopHooks counted_hooks() {
    // Hooks for tests that must never reach the runtime: time comes from the fake toolkit, and a
    // worker start is counted, then refused with an error.
    LoopHooks hooks;
    hooks.now = [this] { return toolkit.now(); };
    hooks.log = &log;
    hooks.start_worker = [this](tavik_link::desktop::WorkerLaunch, std::shared_ptr<tavik_link::desktop::Presenter>)
        -> std::expected<std::unique_ptr<tavik_link::desktop::DesktopWorker>, std::string> {
      ++worker_starts;
      // This error becomes the tray's own result, as the second loop test expects.
      return std::unexpected(std::string("no worker in this test"));
    };
    return hooks;
  }
  // Hooks that start the real worker, with a quick reconnect, and record
  // the pages the browser was asked to open.
  LoopHooks real_hooks() {
    LoopHooks hooks;
    hooks.now = [this] { return toolkit.now(); };
    hooks.log = &log;
    // Reconnects after 5 ms whatever the attempt number, so reconnect paths finish quickly.
    hooks.worker_settings.runtime.reconnect_delay = [](std::uint32_t) { return 5ms; };
    hooks.start_worker = [this](tavik_link::desktop::WorkerLaunch launch,
                                std::shared_ptr<tavik_link::desktop::Presenter> presenter) {
      ++worker_starts;
      launch.watch_signals = false;  // the test process's signals are its own
      return tavik_link::desktop::DesktopWorker::start(std::move(launch), std::move(presenter));
    };
    hooks.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(opened_mutex);
      opened.push_back(url);
      // Recording the URL and then failing lets tests check both the pages asked for and the
      // logged launch failure.
      return std::unexpected(std::string("no browser here"));
    };
    hooks.open_folder = [this](const std::string& path) -> std::optional<std::string> {
      std::lock_guard lock(opened_mutex);
      opened.push_back("folder " + path);
      // nullopt reports that the folder opened without error.
      return std::nullopt;
    };
    return hooks;
  }

  // Runs desktop_with_policy on its own thread as the loop under test while the test thread clicks
  // and waits; options_ is a member so it lives as long as that thread.
  void start(DesktopOptions options, bool serve_mode, LoopHooks hooks) {
    options_ = std::move(options);
    runner_ = std::thread([this, serve_mode, hooks = std::move(hooks)]() mutable {
      result_ = desktop_with_policy(options_, serve_mode, toolkit, std::move(hooks));
    });
  }
  // Waits for the loop to end; join also makes result_ visible to this thread.
  std::expected<void, std::string> result() {
    runner_.join();
    return result_;
  }
  std::vector<std::string> opened_pages() {
    std::lock_guard lock(opened_mutex);
    return opened;
  }

  FakeToolkit toolkit;
  std::ostringstream log;
  int worker_starts = 0;
  std::mutex opened_mutex;
  std::vector<std::string> opened;

 private:
  DesktopOptions options_;
  std::thread runner_;
  std::expected<void, std::string> result_;
};

// The icon at x 1020, width 22, ends at 1042, past the 1024-wide screen. The loop gives up after
// 25 ticks of 200 ms, five seconds of fake time, reshows the icon once and never starts the
// worker.
TEST_F(TrayLoopTest, AnIconNeverOnScreenEndsTheTrayAfterFiveSecondsWithoutStartingTheRuntime) {
  toolkit.rect = Rect{1020, 0, 22, 22};  // sticks out of the only screen
  start(DesktopOptions{"/nonexistent/home", "https://tavik.example", "mac", "/home/x", true}, false,
        counted_hooks());
  auto finished = result();
  EXPECT_EQ(finished, std::unexpected(std::string(kNoVisibleIcon)));
  EXPECT_EQ(worker_starts, 0);
  EXPECT_EQ(toolkit.reshows(), 1);  // hidden and shown again once, after a second
  EXPECT_EQ(toolkit.ticks(), 25);   // 200 ms each
  EXPECT_EQ(log.str(), "Computer desktop tray initialized\n");
}

// The icon at 1100 lies wholly on the second screen, x 1024 to 1824, so the first tick's check
// passes and the worker starts with no reshow.
TEST_F(TrayLoopTest, TheWorkerStartsAtTheFirstCheckThatFindsTheIconOnAScreen) {
  toolkit.rect = Rect{1100, 0, 22, 22};
  toolkit.screens = {{0, 0, 1024, 768}, {1024, 0, 800, 600}};
  start(DesktopOptions{"/nonexistent/home", "https://tavik.example", "mac", "/home/x", true}, false,
        counted_hooks());
  // The start fails here on purpose: its error is the tray's.
  EXPECT_EQ(result(), std::unexpected(std::string("no worker in this test")));
  EXPECT_EQ(worker_starts, 1);
  EXPECT_EQ(toolkit.ticks(), 1);
  EXPECT_EQ(toolkit.reshows(), 0);
  EXPECT_EQ(log.str(), "Computer desktop tray initialized\nComputer desktop tray visible; starting controller\n");
}

// A show_icon failure ends the loop with the toolkit's text before anything is logged or started.
TEST_F(TrayLoopTest, AnIconTheToolkitCannotBuildIsFatal) {
  toolkit.icon_error = "status item refused";
  start(DesktopOptions{"/nonexistent/home", "https://tavik.example", "mac", "/home/x", true}, false,
        counted_hooks());
  EXPECT_EQ(result(), std::unexpected(std::string("status item refused")));
  EXPECT_EQ(worker_starts, 0);
  EXPECT_EQ(log.str(), "");
}

// Adds a development server with a 50 ms keepalive and a temporary directory; SetUp fails the test
// if the server did not start.
class TrayWithServerTest : public TrayLoopTest {
 protected:
  void SetUp() override {
    TrayLoopTest::SetUp();
    ASSERT_TRUE(server.started());
  }
  DesktopOptions options(const std::string& home) const {
    return DesktopOptions{home, server.url(), "mac", dir / "user", /*no_browser=*/true};
  }

  DevServer server{test_support::DevServerOptions{{"--keepalive-ms", "50"}, {}}};
  TempDir dir;
};

// Walks the whole desktop path against the server: a login prompt with a code, cancel, a second
// login that is approved, opening the pages and the folder, and quitting.
TEST_F(TrayWithServerTest, DesktopModeLogsInCancelsReconnectsAndQuits) {
  std::string home = dir / "computer";
  start(options(home), false, real_hooks());

  auto prompted_with_code = [](const MenuView& menu) { return has_item(menu, MenuItem::Code); };
  ASSERT_TRUE(toolkit.wait_for_menu(prompted_with_code));
  MenuView prompted = toolkit.menu();
  ASSERT_GE(prompted.top.size(), 3u);
  ASSERT_EQ(prompted.top[1].item, MenuItem::Code);
  // The code is the Code entry's text after the "Code: " prefix, and the tooltip must repeat it.
  std::string code = prompted.top[1].text.substr(std::string("Code: ").size());
  EXPECT_EQ(toolkit.tooltip(), "Tavik Link — mac — Confirm in browser — " + code);

  // Clicks queue in order: the authorization page goes to the open_url hook, which records it and
  // fails, before Cancel runs.
  toolkit.click(MenuItem::OpenAuthorization);
  toolkit.click(MenuItem::Cancel);
  ASSERT_TRUE(toolkit.wait_for_title("mac — Cancelled"));
  EXPECT_TRUE(has_item(toolkit.menu(), MenuItem::Connect));
  // Cancelled before any approval, so no config file was written to the home.
  EXPECT_FALSE(std::filesystem::exists(home + "/config.json"));

  // Connect logs in again; this time the person approves.
  toolkit.click(MenuItem::Connect);
  ASSERT_TRUE(toolkit.wait_for_menu(prompted_with_code));
  std::string second_code = toolkit.menu().top[1].text.substr(std::string("Code: ").size());
  // A new login gets a new code.
  EXPECT_NE(second_code, code);
  // The server approves the second code directly, as the browser confirmation would.
  server.approve_login(second_code);
  ASSERT_TRUE(toolkit.wait_for_title("mac — Connected"));
  EXPECT_EQ(toolkit.tooltip(), "Tavik Link — mac — Connected");
  EXPECT_THAT(texts(toolkit.menu().diagnostics)[0], testing::StartsWith("Computer ID: "));
  // Once connected, the id line shows a real computer id instead of the not-authorized text.
  EXPECT_NE(texts(toolkit.menu().diagnostics)[0], "Computer ID: Not authorized");

  toolkit.click(MenuItem::OpenWeb);
  toolkit.click(MenuItem::OpenFolder);
  toolkit.click(MenuItem::Quit);
  // Quit ends the loop with success, and only one worker was started across both logins.
  EXPECT_TRUE(result());
  EXPECT_EQ(worker_starts, 1);
  // The folder opens from the loop, the pages from the browser thread.
  EXPECT_THAT(opened_pages(),
              testing::UnorderedElementsAre(testing::StartsWith(server.url() + "/computer/login/verify?user_code="),
                                            server.url() + "/settings", "folder " + home));
  EXPECT_THAT(log.str(), testing::HasSubstr("Browser launch failed: no browser here\n"));
  // acquire succeeds only if the worker let go of the home when the tray quit.
  EXPECT_TRUE(computer::Ownership::acquire(home)) << "the worker still holds the home";
}

TEST_F(TrayWithServerTest, CancelShowsCancellingAndDisablesItselfUntilTheWorkerAnswers) {
  std::string home = dir / "computer";
  start(options(home), false, real_hooks());
  ASSERT_TRUE(toolkit.wait_for_title("mac — Confirm in browser"));
  // click_and_look returns the menu straight after the click, before the worker answers, so the
  // cancelling title and the disabled Cancel can be seen.
  MenuView cancelling = toolkit.click_and_look(MenuItem::Cancel);
  EXPECT_EQ(cancelling.top[0].text, "Cancelling…");
  auto cancel = std::find_if(cancelling.top.begin(), cancelling.top.end(),
                             [](const MenuEntry& e) { return e.item == MenuItem::Cancel; });
  ASSERT_NE(cancel, cancelling.top.end());
  EXPECT_FALSE(cancel->enabled);
  ASSERT_TRUE(toolkit.wait_for_title("mac — Cancelled"));
  toolkit.click(MenuItem::Quit);
  EXPECT_TRUE(result());
}

TEST_F(TrayWithServerTest, ServeModeEndsWithTheLabelOfAStartTheServerRefuses) {
  test_support::EnrolledHome home(server);
  // Makes the server refuse the lease with status 401, so serve mode cannot connect.
  server.add_fault({{"kind", "refuse-lease"}, {"status", 401}, {"times", 0}});
  auto config = tavik_link::config::ComputerConfig::load(home.home);
  ASSERT_TRUE(config);
  // serve_options builds the options from the saved config, so the server is the configured
  // address rather than the development server's.
  DesktopOptions options = serve_options(*config);
  EXPECT_EQ(options.home, home.home);
  EXPECT_EQ(options.server, "https://api.tavik.ai");  // activated: no login server
  start(options, true, real_hooks());
  auto finished = result();
  ASSERT_FALSE(finished);
  // In serve mode a failed start ends the tray, and its error is the status label in both
  // languages.
  EXPECT_THAT(finished.error(), testing::StartsWith("失败 / Failed: unauthorized: "));
  EXPECT_EQ(worker_starts, 1);
  EXPECT_TRUE(computer::Ownership::acquire(home.home));
}

// Once serve mode has connected, a later failure shows in the menu instead of ending the tray; the
// test then quits by clicking.
TEST_F(TrayWithServerTest, ServeModeKeepsGoingThroughFailuresOnceConnected) {
  test_support::EnrolledHome home(server);
  auto config = tavik_link::config::ComputerConfig::load(home.home);
  ASSERT_TRUE(config);
  start(serve_options(*config), true, real_hooks());
  // In serve mode the title uses this machine's host name, not "mac".
  std::string host = tavik_link::cli_environment::hostname_from_program();
  ASSERT_TRUE(toolkit.wait_for_title(host + " — Connected"));
  server.add_fault({{"kind", "refuse-lease"}, {"status", 401}, {"times", 0}});
  // With leases refused, dropping the current lease through the operator endpoint forces the
  // failure.
  server.op("POST", "/operator/leases/drop", {{"computer_id", home.computer_id}});
  ASSERT_TRUE(toolkit.wait_for_title(host + " — Connection failed"));
  toolkit.click(MenuItem::Quit);
  EXPECT_TRUE(result());
}

TEST_F(TrayWithServerTest, ConnectAfterTheWorkerEndedSaysToRelaunch) {
  std::string home = dir / "computer";
  // Holding ownership here makes the worker fail on this home and end.
  auto held = computer::Ownership::acquire(home);  // another process serves this home
  ASSERT_TRUE(held);
  start(options(home), false, real_hooks());
  ASSERT_TRUE(toolkit.wait_for_title("mac — Connection failed"));
  // The worker gave up on the home and ended; a click cannot reach it.
  MenuView after = toolkit.click_and_look(MenuItem::Connect);
  EXPECT_EQ(after.top[0].text, "mac — Connection failed");
  EXPECT_EQ(texts(after.diagnostics)[2], std::string("Error: ") + kWorkerUnavailable);
  toolkit.click(MenuItem::Quit);
  EXPECT_TRUE(result());
}

}  // namespace
