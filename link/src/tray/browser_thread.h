// The tray's "computer-browser" thread, at most one at a time, and the
// folder opener.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace tavik_link::tray {

using OpenUrl = std::function<std::expected<void, std::string>(const std::string& url)>;

class BrowserThread {
 public:
  BrowserThread() = default;
  ~BrowserThread() { join(); }
  BrowserThread(const BrowserThread&) = delete;
  BrowserThread& operator=(const BrowserThread&) = delete;

  // Opens `url` on a new thread. A previous thread that has finished is
  // joined first; while one still runs the call does nothing and returns
  // false. A failure is written to `log` as "Browser launch failed: " and
  // its text.
  bool open(std::string url, OpenUrl open, std::ostream& log);
  // Waits for the thread, if one was started.
  void join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Opens `url` in the browser from a scheduler of its own.
std::expected<void, std::string> open_in_browser(const std::string& url);

// Starts the system's opener on `path` without waiting for it (it is reaped
// in the background). The start error's text when it cannot be started.
std::optional<std::string> open_folder(const std::string& path);

}  // namespace tavik_link::tray
