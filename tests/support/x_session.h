// A throw-away X display for tests of the real tray: Xvfb, optionally with
// a system tray host (trayer) docked at the top right, and the X tools that
// drive and photograph it (xdotool, ImageMagick's import). Everything it
// starts is killed and reaped with the object.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/process.h"
#include "support/test_support.h"

namespace test_support {

class XSession {
 public:
  // Starts the display (and the tray host when asked) and waits until they
  // are up; a session that does not come up fails the test (ready() false).
  explicit XSession(bool tray_host);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ready() const { return ready_; }
  // "DISPLAY=:N", for the environment of a program that should use it.
  std::string display_variable() const { return "DISPLAY=" + display_; }

  // Runs xdotool with the arguments on this display.
  ProcessOutcome xdotool(const std::vector<std::string>& arguments) const;
  // The id of a visible window whose name is exactly `name`, once one
  // appears. The tray host's panel is called "panel".
  std::optional<std::string> wait_for_window(const std::string& name,
                                             std::chrono::milliseconds guard = std::chrono::seconds(30)) const;
  // A left click in the middle of a window.
  void click(const std::string& window) const;
  // Key presses (xdotool key names), in order.
  void keys(const std::vector<std::string>& names) const;
  // Saves the whole screen as a PNG in the test artifacts; its path.
  std::string screenshot(const std::string& name) const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> server_;
  std::unique_ptr<BackgroundProcess> tray_host_;
  std::string display_;
  bool ready_ = false;
};

}  // namespace test_support
