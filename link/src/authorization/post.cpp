#include "authorization/post.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "json_read.h"
#include "sync/time_limit.h"

namespace tavik_link::authorization {

namespace asio = boost::asio;
using computer::http_client::HttpClient;

namespace {

using Posted = std::expected<LoginAnswer, std::string>;

enum class Stage { sending, reading };

// One exchange without a time limit; `stage` tells the caller what a time
// limit interrupted.
asio::awaitable<Posted> exchange(HttpClient client, std::string url, std::string body,
                                 std::shared_ptr<Stage> stage) {
  computer::http_client::Request request{.method = "POST",
                                         .url = std::move(url),
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = std::move(body),
                                         .file = std::nullopt};
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(kCouldNotReach);
  *stage = Stage::reading;
  if (!sent->is_success()) co_return LoginAnswer{sent->status(), nullptr};

  // A body announced too long is refused before any of it is read.
  if (auto length = sent->header("Content-Length")) {
    try {
      if (std::stoull(*length) > kMaxLoginAnswer) co_return std::unexpected(kTooLarge);
    } catch (const std::exception&) {
      // Beast has already refused a malformed length; the count below still bounds the body.
    }
  }
  std::string text;
  for (;;) {
    auto reading = sent->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(kCouldNotRead);
    if (!*chunk) break;
    if ((*chunk)->size() > kMaxLoginAnswer - text.size()) co_return std::unexpected(kTooLarge);
    text += **chunk;
  }
  auto parsed = computer::json_read::parse_bounded(text);
  if (!parsed) co_return std::unexpected(kInvalidServerResponse);
  co_return LoginAnswer{sent->status(), std::move(*parsed)};
}

}  // namespace

std::expected<LoginClient, std::string> LoginClient::build() {
  auto client = HttpClient::build({.connect_timeout = kLoginConnectLimit});
  if (!client) return std::unexpected("could not initialize login transport");
  return LoginClient(std::move(*client));
}

asio::awaitable<Posted> LoginClient::post(std::string url, nlohmann::ordered_json body) const {
  // Our own inputs (hostname, home directory) are sent even when they are
  // not valid UTF-8, with the bad bytes replaced.
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto stage = std::make_shared<Stage>(Stage::sending);
  auto exchanging = exchange(client_, std::move(url), std::move(text), stage);
  auto limited = computer::sync::within(kLoginRequestLimit, std::move(exchanging));
  auto posted = co_await std::move(limited);
  if (posted) co_return std::move(*posted);
  co_return std::unexpected(*stage == Stage::sending ? kCouldNotReach : kCouldNotRead);
}

}  // namespace tavik_link::authorization
