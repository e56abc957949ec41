// A real browser for tests: headless Chromium driven over its DevTools
// protocol. One browser per object, with its own throw-away profile; the
// browser is closed and reaped with the object (its helper processes notice
// and end by themselves). Every wait is bounded by a guard that only stops a
// hang.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/background_process.h"
#include "support/test_support.h"

namespace test_support {

class HeadlessBrowser {
 public:
  // The Chromium program on PATH, or nothing when it is not installed.
  static std::optional<std::string> executable();
  // Where tests keep what a person may want to look at after a run
  // (screenshots): a directory under the build directory, created on demand.
  static std::string artifact_directory();

  // Starts the browser and opens one blank tab. A browser that does not come
  // up fails the test (ready() is then false).
  explicit HeadlessBrowser(const std::string& program);
  // Closes the browser and reaps it.
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool ready() const { return session_ != nullptr; }

  // Opens the address in the tab and waits until the page has loaded.
  bool navigate(const std::string& url);
  // The value of a JavaScript expression evaluated in the page (awaited when
  // it is a promise); null with a test failure when it throws.
  nlohmann::json evaluate(const std::string& expression);
  // Waits until the expression is true in the current page (a page that is
  // being replaced counts as false). False when the guard passes first.
  bool wait_until(const std::string& expression, std::chrono::milliseconds guard = std::chrono::seconds(30));
  // Clicks the element the CSS selector finds; false when there is none.
  bool click(const std::string& selector);
  // The text of the element the selector finds, as rendered ("" when none).
  std::string text(const std::string& selector = "body");
  // Saves a PNG of the visible page to the path.
  bool screenshot(const std::string& path);

 private:
  struct Session;
  TempDir profile_;
  std::unique_ptr<BackgroundProcess> process_;
  std::unique_ptr<Session> session_;
};

}  // namespace test_support
