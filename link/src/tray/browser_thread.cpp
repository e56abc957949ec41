/*
 * Runs browser launches on one background thread at a time and starts folder openers without
 * blocking the caller. BrowserThread holds the thread and a finished flag shared with it; open
 * joins a finished thread before replacing it, and the destructor joins whatever is left.
 */
#include "tray/browser_thread.h"

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "authorization/browser.h"
#include "opener.h"
#include "platform/platform.h"

namespace tavik_link::tray {

bool BrowserThread::open(std::string url, OpenUrl open, std::ostream& log) {
  if (thread_.joinable()) {
    // Joining an unfinished thread would block the caller, so a second open while one runs is
    // refused.
    if (!finished_->load()) return false;
    thread_.join();
  }
  // finished_ is only replaced once the new thread has started, so a failed start leaves the
  // previous flag in place.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // The log is captured by reference, so the stream must outlive this thread.
    thread_ = std::thread([url = std::move(url), open = std::move(open), finished, &log]() {
      computer::platform::name_this_thread("computer-browser");
      auto opened = open(url);
      if (!opened) log << ("Browser launch failed: " + opened.error() + "\n") << std::flush;
      finished->store(true);
    });
  } catch (const std::system_error& error) {
    log << (std::string("Browser launch failed: ") + error.what() + "\n") << std::flush;
    return false;
  }
  finished_ = std::move(finished);
  return true;
}

void BrowserThread::join() {
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  // A private io_context runs the coroutine to completion on this thread; get() returns its result
  // or rethrows what it threw.
  boost::asio::io_context scheduler(1);
  auto done = boost::asio::co_spawn(scheduler, authorization::open_browser(url), boost::asio::use_future);
  scheduler.run();
  return done.get();
}

std::optional<std::string> open_folder(const std::string& path) {
  auto started = spawn_opener(path);
  if (!started) return std::strerror(started.error());
  pid_t pid = *started;
  try {
    std::thread([pid]() {
      int status = 0;
      // Waiting reaps the opener once it exits; an interrupted wait (EINTR) is retried.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The opener runs on; it stays a zombie until this process ends.
  }
  return std::nullopt;
}

}  // namespace tavik_link::tray
