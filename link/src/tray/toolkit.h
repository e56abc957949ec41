// What the tray needs of a windowing toolkit: an event loop on the main
// thread, one status-bar icon with a menu, and the screens. The Qt layer
// implements it thinly; tests implement it with a fake, so that the loop's
// decisions (tray_loop.h) are exercised without a display.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray/icon.h"
#include "tray/menu.h"

namespace tavik_link::tray {

// Called by the toolkit on the loop's thread, from inside Toolkit::run.
class LoopEvents {
 public:
  virtual ~LoopEvents() = default;
  // Once, first thing in the loop.
  virtual void started() = 0;
  // On every tick of the timer, while it runs.
  virtual void tick() = 0;
  // A menu item was chosen.
  virtual void clicked(MenuItem item) = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Builds the icon with its tooltip, its image (icon(), as a template) and
  // its menu, and shows it. The toolkit's error text when it cannot.
  virtual std::expected<void, std::string> show_icon(const std::string& tooltip, const MenuView& menu) = 0;
  virtual void set_menu(const MenuView& menu) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // Hides the icon and shows it again.
  virtual void reshow_icon() = 0;
  // Where the icon is on the screen, when the toolkit knows.
  virtual std::optional<Rect> icon_rectangle() = 0;
  virtual std::vector<Rect> monitors() = 0;

  // Runs the loop until exit(): started(), then ticks every `tick` until
  // stop_ticks(), clicks and posted work as they come.
  virtual void run(LoopEvents& events, std::chrono::milliseconds tick) = 0;
  virtual void stop_ticks() = 0;
  virtual void exit() = 0;
  // From any thread: runs `work` on the loop's thread inside run(). Work
  // that has not run when run() returns is dropped.
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace tavik_link::tray
