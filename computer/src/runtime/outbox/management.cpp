// The management outbox: posts each management result once. Results are
// best effort; one that is not accepted is reported and dropped.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "log_line.h"
#include "runtime/outbox.h"
#include "runtime/outbox/failure_text.h"

namespace computer::runtime::outbox {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

void log_not_accepted(const std::string& debug) {
  log_line("computer management result was not accepted: " + debug);
}

// The next result, or nothing when the stop came first or the queue is
// closed and empty. A result taken by a receive that lost the race to the
// stop is dropped with the rest of the queue.
asio::awaitable<std::optional<protocol::ManagementResult>> next_result(ManagementReceiver results,
                                                                       Subscription shutdown) {
  auto receiving = results.receive();
  auto stopping = shutdown.requested();
  auto race = std::move(receiving) || std::move(stopping);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Posts one result under the time limit; false when the stop came first.
asio::awaitable<bool> post(http_client::ComputerHttpClient client, protocol::ManagementResult result,
                           Subscription shutdown) {
  // A timer of its own (not sync::within), so that a cancellation from
  // outside is not mistaken for the time-out.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kManagementPostLimit);
  auto posting = client.post_management_result(std::move(result));
  auto expiring = limit.async_wait(asio::use_awaitable);
  auto stopping = shutdown.requested();
  auto race = std::move(posting) || std::move(expiring) || std::move(stopping);
  auto first = co_await std::move(race);
  if (first.index() == 2) co_return false;
  if (first.index() == 1) {
    log_not_accepted(timed_out_text("management result post"));
  } else if (const auto& answer = std::get<0>(first); !answer) {
    log_not_accepted(debug_text(answer.error()));
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> management(http_client::ComputerHttpClient client, ManagementReceiver results,
                                 Subscription shutdown) {
  while (!shutdown.is_requested()) {
    auto receiving = next_result(results, shutdown);
    std::optional<protocol::ManagementResult> result = co_await std::move(receiving);
    if (!result) co_return;
    auto posting = post(client, std::move(*result), shutdown);
    bool going_on = co_await std::move(posting);
    if (!going_on) co_return;
  }
}

}  // namespace computer::runtime::outbox
