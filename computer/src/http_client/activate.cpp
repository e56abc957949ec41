/*
 * Builds a fresh client for each call rather than using ComputerHttpClient, then sends the code
 * once without an Authorization header. Each failure becomes text before it leaves: URL
 * normalisation, client building, encoding and transport go through a RequestError's display, and
 * a bad success body gets the decoder's text after a prefix.
 */
#include "http_client.h"

namespace computer::http_client {

namespace asio = boost::asio;

namespace {

using Activated = std::expected<protocol::ActivateResponse, std::string>;

asio::awaitable<Activated> exchange_code(std::string server_url, protocol::ActivationRequest activation) {
  auto base_url = normalize_server_url(server_url);
  if (!base_url) co_return std::unexpected(base_url.error().display());
  auto client = http_client();
  if (!client) co_return std::unexpected(client.error().display());
  auto body = protocol::dump(activation.to_json());
  if (!body) co_return std::unexpected(RequestError::transport(std::move(body.error())).display());

  Request request{.method = "POST",
                  .url = *base_url + std::string(kActivatePath),
                  .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                  .body = std::move(*body),
                  .file = std::nullopt};
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(RequestError::transport(std::move(sent.error())).display());
  // A non-2xx answer is classified from its own body, and the success body is read only after this
  // check, up to kAnswerBodyLimit.
  if (!sent->is_success()) {
    auto classifying = error_from(std::move(*sent));
    RequestError error = co_await std::move(classifying);
    co_return std::unexpected(error.display());
  }
  auto reading = sent->read_to_end(kAnswerBodyLimit);
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(RequestError::transport(std::move(text.error())).display());
  auto decoded = protocol::decode<protocol::ActivateResponse>(*text);
  if (!decoded) co_return std::unexpected("invalid activation response: " + decoded.error());
  co_return std::move(*decoded);
}

}  // namespace

// A plain function that returns the coroutine, so both arguments are moved into exchange_code's
// frame and live as long as it runs.
asio::awaitable<Activated> activate(std::string server_url, protocol::ActivationRequest request) {
  return exchange_code(std::move(server_url), std::move(request));
}

}  // namespace computer::http_client
