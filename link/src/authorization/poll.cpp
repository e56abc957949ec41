/*
 * Runs the device-login poll loop as a coroutine. Each round sleeps for the grant's interval,
 * capped by the time left, while racing the cancel flag. It then posts the device code under a
 * limit of the remaining time, again racing the cancel flag. A 429, a 5xx, a body that broke off
 * or "pending" leads to another round; any other outcome ends the loop with an error or with the
 * approval that judge takes from read_approval. The deadline is checked before and after each
 * sleep, so no request starts once the grant has expired.
 */
#include "authorization/poll.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "authorization/http_error.h"
#include "sync/time_limit.h"

namespace tavik_link::authorization {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// What a 2xx poll answer says.
std::expected<std::optional<Approval>, std::string> judge(const nlohmann::json& body) {
  // "status" is looked up only in an object; for any other JSON value the iterator is end, and the
  // next check gives kInvalidStatus.
  auto status = body.is_object() ? body.find("status") : body.end();
  if (!body.is_object() || status == body.end() || !status->is_string()) return std::unexpected(kInvalidStatus);
  const std::string& text = status->get_ref<const std::string&>();
  // An empty optional means "ask again" to poll; only the exact text "approved" goes on to
  // read_approval, and anything else, such as "Approved", is kInvalidStatus.
  if (text == "pending") return std::nullopt;
  if (text == "denied") return std::unexpected(kLoginDenied);
  if (text != "approved") return std::unexpected(kInvalidStatus);
  auto approval = read_approval(body);
  if (!approval) return std::unexpected(approval.error());
  return std::optional<Approval>(std::move(*approval));
}

// These statuses do not end the login: poll sleeps another interval and asks again.
bool worth_another_poll(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

asio::awaitable<std::expected<Approval, std::string>> poll(LoginClient client, std::string poll_url, Grant grant,
                                                           Clock::time_point deadline, CancelFlag cancel) {
  auto executor = co_await asio::this_coro::executor;
  // Built once, since every round sends the same {"deviceCode": ...} body.
  const nlohmann::ordered_json body = {{"deviceCode", grant.device_code}};
  const Clock::duration interval = std::chrono::seconds(grant.interval);
  for (;;) {
    if (Clock::now() >= deadline) co_return std::unexpected(kLoginExpired);

    asio::steady_timer timer(executor);
    // With a 5 s interval and 3 s left, the sleep is 3 s; the check after it then reports expiry
    // instead of sleeping past the deadline.
    timer.expires_after(std::min(interval, deadline - Clock::now()));
    auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto watching = cancelled(cancel);
    // The || operator runs both and completes with whichever finishes first, cancelling the other;
    // index 1 is the cancel watch.
    auto sleep_or_cancel = std::move(sleeping) || std::move(watching);
    auto slept = co_await std::move(sleep_or_cancel);
    if (slept.index() == 1) co_return std::unexpected(kLoginCancelled);

    // deadline - now also sets the request's limit, so a request never runs past the grant's
    // expiry.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return std::unexpected(kLoginExpired);
    auto posting = client.post(poll_url, body);
    auto limited = computer::sync::within(deadline - now, std::move(posting));
    auto watching_request = cancelled(cancel);
    auto request_or_cancel = std::move(limited) || std::move(watching_request);
    auto raced = co_await std::move(request_or_cancel);
    if (raced.index() == 1) co_return std::unexpected(kLoginCancelled);
    // Index 0 holds within's result: empty when the time left ran out before post finished, which
    // counts as expiry; otherwise post's own expected.
    auto& answered = std::get<0>(raced);
    if (!answered) co_return std::unexpected(kLoginExpired);
    auto& posted = *answered;
    if (!posted) {
      // A body that broke off says nothing about the login: ask again.
      if (posted.error() == kCouldNotRead) continue;
      co_return std::unexpected(posted.error());
    }
    if (worth_another_poll(posted->status)) continue;
    if (posted->status < 200 || posted->status > 299) co_return std::unexpected(http_error(posted->status));
    auto judged = judge(posted->body);
    if (!judged) co_return std::unexpected(judged.error());
    // A pending answer (empty optional) falls through to the next round.
    if (*judged) co_return std::move(**judged);
  }
}

}  // namespace tavik_link::authorization
