#include "authorization/browser.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <system_error>
#include <thread>

#include "authorization/urls.h"
#include "opener.h"
#include "platform/platform.h"
#include "sync/time_limit.h"
#include "unique_fd.h"

namespace tavik_link::authorization {

namespace asio = boost::asio;

namespace {

// The one byte the opener's thread writes when the opener has exited.
constexpr unsigned char kOpened = 0;
constexpr unsigned char kFailed = 1;

// Runs the opener and waits for it; true when it exited with status 0.
bool run_opener(const std::string& url) {
  auto started = spawn_opener(url);
  if (!started) return false;
  pid_t pid = *started;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The opener's thread. It touches nothing of the scheduler, so it may
// outlive the wait, the coroutine and the io_context: its only link back is
// the pipe, whose reader may already be closed.
void opener_thread(std::string url, computer::UniqueFd notice) {
  computer::platform::name_this_thread("computer-browser");
  // A write to a closed pipe then fails with EPIPE instead of killing the
  // process; the signal stays pending on this thread and dies with it.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  unsigned char outcome = run_opener(url) ? kOpened : kFailed;
  while (::write(notice.get(), &outcome, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> open_browser(std::string url) {
  auto checked = safe_url(url);
  if (!checked) co_return std::unexpected(checked.error());

  int fds[2];
  if (computer::platform::pipe_cloexec(fds) != 0) co_return std::unexpected(kNoBrowser);
  computer::UniqueFd read_end(fds[0]);
  computer::UniqueFd write_end(fds[1]);
  try {
    std::thread(opener_thread, std::move(*checked), std::move(write_end)).detach();
  } catch (const std::system_error&) {
    co_return std::unexpected(kNoBrowser);
  }

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor notice(executor, read_end.release());
  unsigned char outcome = kFailed;
  auto reading = asio::async_read(notice, asio::buffer(&outcome, 1), asio::as_tuple(asio::use_awaitable));
  auto limited = computer::sync::within(kBrowserLimit, std::move(reading));
  auto read = co_await std::move(limited);
  if (!read) co_return std::unexpected(kBrowserTimedOut);
  auto [error, count] = *read;
  if (error || count != 1 || outcome != kOpened) co_return std::unexpected(kNoBrowser);
  co_return std::expected<void, std::string>{};
}

}  // namespace tavik_link::authorization
