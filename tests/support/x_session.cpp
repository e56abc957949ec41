/*
 * Starts a private X server as a background process and reads its display number from its output.
 * When asked, it also starts a tray host on that display and waits for its panel window, and only
 * then marks the session ready. Each later call runs an X tool as a one-shot process whose
 * environment holds only PATH and DISPLAY. Windows are found by polling the tool's search, and
 * clicks aim at a window's centre taken from its reported geometry.
 */
#include "support/x_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/headless_browser.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;

// run_process inherits no environment, so each child gets this PATH entry, plus the DISPLAY entry
// for X tools.
const char* const kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// Polls `found` every 50 ms until it gives a value or the guard passes.
template <typename Find>
auto poll(std::chrono::milliseconds guard, Find found) -> decltype(found()) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    // A non-empty optional ends the wait. The check comes before the deadline test, so a value
    // that shows up at the last moment still counts.
    if (auto value = found()) return value;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

XSession::XSession(bool tray_host) {
  // Xvfb picks a free display and writes its number once it accepts clients.
  server_ = std::make_unique<BackgroundProcess>(
      ProcessRequest{"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {kPath}, {}},
      dir_.path());
  // If the server did not start, ready_ stays false and construction stops here.
  if (!server_->running()) return;
  // The output counts only once a newline ends it; e.g. "99\n" is trimmed to "99" and gives
  // display ":99".
  auto number = poll(30s, [&]() -> std::optional<std::string> {
    std::string out = server_->out();
    if (out.find('\n') == std::string::npos) return std::nullopt;
    return trimmed(out);
  });
  if (!number) {
    ADD_FAILURE() << "Xvfb did not come up: " << server_->err();
    return;
  }
  display_ = ":" + *number;
  if (tray_host) {
    tray_host_ = std::make_unique<BackgroundProcess>(
        ProcessRequest{"/usr/bin/trayer",
                       {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                        "--SetDockType", "true"},
                       {kPath, display_variable()}, {}},
        dir_.path());
    if (!tray_host_->running()) return;
    // The panel shows once trayer owns the tray selection.
    if (!wait_for_window("panel")) {
      ADD_FAILURE() << "trayer did not come up: " << tray_host_->err();
      return;
    }
  }
  ready_ = true;
}

// Members are destroyed in reverse order: the tray host before the X server, and the temporary
// directory they ran in last.
XSession::~XSession() = default;  // the processes are killed and reaped by their own destructors

ProcessOutcome XSession::xdotool(const std::vector<std::string>& arguments) const {
  return run_process({"/usr/bin/xdotool", arguments, {kPath, display_variable()}, {}});
}

std::optional<std::string> XSession::wait_for_window(const std::string& name, std::chrono::milliseconds guard) const {
  return poll(guard, [&]() -> std::optional<std::string> {
    // The name sits between ^ and $, so only an exact match counts, but it is still read as a
    // pattern. When several windows match, the id on the first line is taken.
    auto found = xdotool({"search", "--onlyvisible", "--name", "^" + name + "$"});
    if (found.exit_status != 0 || found.out.empty()) return std::nullopt;
    return trimmed(found.out.substr(0, found.out.find('\n')));
  });
}

void XSession::click(const std::string& window) const {
  auto geometry = xdotool({"getwindowgeometry", "--shell", window});
  auto value = [&](const std::string& key) {
    auto at = geometry.out.find("\n" + key + "=");
    // The key must follow a newline. The number starts after the newline, the key and '=', hence
    // +2. A missing key gives 2, which puts the click at (1,1); e.g. WIDTH=200 and HEIGHT=100 put
    // it at (100,50).
    return at == std::string::npos ? 2 : std::atoi(geometry.out.c_str() + at + key.size() + 2);
  };
  int width = value("WIDTH");
  int height = value("HEIGHT");
  auto clicked = xdotool({"mousemove", "--window", window, std::to_string(width / 2), std::to_string(height / 2),
                          "click", "1"});
  EXPECT_EQ(clicked.exit_status, 0) << clicked.err;
}

void XSession::keys(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    auto pressed = xdotool({"key", name});
    EXPECT_EQ(pressed.exit_status, 0) << pressed.err;
    std::this_thread::sleep_for(100ms);  // one key event per turn of the toolkit's loop
  }
}

std::string XSession::screenshot(const std::string& name) const {
  std::string path = HeadlessBrowser::artifact_directory() + "/" + name + ".png";
  auto taken = run_process({"/usr/bin/import", {"-window", "root", path}, {kPath, display_variable()}, {}});
  EXPECT_EQ(taken.exit_status, 0) << taken.err;
  return path;
}

}  // namespace test_support
