// The real tray: tavik-link desktop and run on a throw-away X display with a
// system tray host, against a real tavik-devserver. The icon is found and
// clicked with xdotool as a person would click it; what the opened menu
// showed comes from the tray's own trace file, and screenshots are kept as
// test artifacts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/serving.h"
#include "instance.h"
#include "support/background_process.h"
#include "support/devserver.h"
#include "support/test_support.h"
#include "support/x_session.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::TempDir;
using test_support::XSession;
using Strings = std::vector<std::string>;

// The menu as the tray last traced it: the lines after the last "menu opened".
std::string last_menu(const std::string& trace_file) {
  std::error_code ignored;
  if (!std::filesystem::exists(trace_file, ignored)) return {};
  std::string trace = test_support::read_file(trace_file);
  auto at = trace.rfind("menu opened\n");
  return at == std::string::npos ? std::string() : trace.substr(at + 12);
}

class RealTrayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(x.ready());
    std::filesystem::create_directories(runtime_dir);
    ::chmod(runtime_dir.c_str(), 0700);
  }

  Strings environment(const std::string& home_variable, const std::string& lang) const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", x.display_variable(), "HOME=" + home_variable, "LANG=" + lang,
            "HOSTNAME=test-mac", "XDG_RUNTIME_DIR=" + runtime_dir, "TAVIK_COMPUTER_TRAY_TRACE=" + trace};
  }
  std::unique_ptr<BackgroundProcess> start_link(const Strings& args, const Strings& environment) {
    auto link = std::make_unique<BackgroundProcess>(
        test_support::ProcessRequest{TAVIK_LINK_BIN, args, environment, {}}, dir.path());
    EXPECT_TRUE(link->running());
    return link;
  }

  // Opens the menu from the icon and gives what it showed, until it shows
  // `wanted` (the status changes while the menu is closed); the menu stays
  // open.
  std::string open_menu_showing(const std::string& wanted) {
    // The tray host holds only this icon: its panel is where to click.
    auto icon = x.wait_for_window("panel");
    if (!icon) {
      ADD_FAILURE() << "no tray icon";
      return {};
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t before = std::filesystem::exists(trace) ? std::filesystem::file_size(trace) : 0;
      x.click(*icon);
      for (int i = 0; i < 100 && (!std::filesystem::exists(trace) || std::filesystem::file_size(trace) == before);
           ++i) {
        std::this_thread::sleep_for(50ms);
      }
      shown = last_menu(trace);
      if (shown.find(wanted) != std::string::npos) return shown;
      x.keys({"Escape"});
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the menu never showed " << wanted << "; last: " << shown;
    return shown;
  }

  DevServer server{test_support::DevServerOptions{{"--keepalive-ms", "200"}, {}}};
  XSession x{/*tray_host=*/true};
  TempDir dir;
  std::string runtime_dir = dir / "runtime";
  std::string trace = dir / "tray-trace.txt";
};

TEST_F(RealTrayTest, DesktopLogsInFromTheMenuInTheSystemLanguageAndQuitsFromIt) {
  struct Case {
    std::string lang;
    std::string confirm;
    std::string code;
    std::string connected;
    std::string quit;
  };
  const std::vector<Case> cases{
      {"zh_CN.UTF-8", "test-mac — 等待浏览器确认", "验证码: ", "test-mac — 已连接", "退出 Tavik Link"},
      {"en_US.UTF-8", "test-mac — Confirm in browser", "Code: ", "test-mac — Connected", "Quit Tavik Link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    TempDir own;
    std::string home = own / "computer";
    std::filesystem::remove(trace);
    auto link = start_link({"desktop", "--server", server.url(), "--home", home, "--no-browser"},
                           environment(own.path(), c.lang));
    ASSERT_TRUE(link->wait_for_err("Computer desktop tray visible; starting controller\n")) << link->err();
    EXPECT_THAT(link->err(), testing::StartsWith("Computer desktop tray initialized\n"));

    // The login starts by itself; the menu shows its code.
    std::string prompted = open_menu_showing(c.code);
    EXPECT_THAT(prompted, testing::HasSubstr(c.confirm));
    EXPECT_THAT(prompted, testing::HasSubstr(c.quit));
    x.screenshot("tray-" + c.lang.substr(0, 2) + "-login");
    x.keys({"Escape"});
    auto code_at = prompted.find(c.code) + c.code.size();
    std::string user_code = prompted.substr(code_at, prompted.find('\n', code_at) - code_at);

    server.approve_login(user_code);
    std::string connected = open_menu_showing(c.connected);
    EXPECT_THAT(connected, testing::Not(testing::HasSubstr(c.code)));
    x.screenshot("tray-" + c.lang.substr(0, 2) + "-connected");

    // Quit is the menu's last item.
    x.keys({"Up", "Return"});
    auto ended = link->wait();
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
    EXPECT_TRUE(std::filesystem::exists(home + "/config.json"));
    EXPECT_TRUE(computer::Ownership::acquire(home)) << "the home is still held";
  }
}

TEST_F(RealTrayTest, RunWithATrayEndsWithTheRefusalOfItsServerBeforeItFirstConnects) {
  EnrolledHome home(server);
  server.add_fault({{"kind", "refuse-lease"}, {"status", 401}, {"times", 0}});
  auto link = start_link({"run", "--home", home.home}, environment(home.user_home, "en_US.UTF-8"));
  auto ended = link->wait();
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_THAT(ended.err, testing::StartsWith("Computer desktop tray initialized\n"
                                             "Computer desktop tray visible; starting controller\n"));
  EXPECT_THAT(ended.err, testing::EndsWith("\n失败 / Failed: unauthorized: computer lease refused\n"));
}

TEST_F(RealTrayTest, SigtermClosesTheTrayAndStopsTheRuntimeInOrder) {
  EnrolledHome home(server);
  auto link = start_link({"run", "--home", home.home}, environment(home.user_home, "en_US.UTF-8"));
  ASSERT_TRUE(link->wait_for_err(" is serving ")) << link->err();
  link->signal(SIGTERM);
  auto ended = link->wait();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_TRUE(computer::Ownership::acquire(home.home)) << "the home is still held";
}

TEST(RealTrayHost, WithoutOneTheTraySaysHowToServeInsteadOfWaiting) {
  XSession bare{/*tray_host=*/false};
  ASSERT_TRUE(bare.ready());
  TempDir dir;
  std::string home = dir / "computer";
  const Strings environments[] = {
      {"HOME=" + dir.path(), bare.display_variable()},  // a display, but nothing to dock an icon in
      {"HOME=" + dir.path(), "DISPLAY=:59999"},          // a display nobody serves
  };
  for (const auto& environment : environments) {
    auto outcome = test_support::run_process({TAVIK_LINK_BIN, {"desktop", "--home", home}, environment, {}});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, std::string(tavik_link::tray::kNoTrayHost) + "\n");
  }
}

}  // namespace
