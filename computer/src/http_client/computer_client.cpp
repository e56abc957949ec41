/*
 * Each public operation copies the URL, the authorization text and the pool handle into a Poster
 * and hands it to a free coroutine, so a running operation never refers back to the client object.
 * JSON bodies are encoded first. post_encoded then drives attempt_encoded in a loop, waiting
 * between retryable failures through the injected RetrySleep or a steady_timer. attempt_encoded
 * reads every answer body, so an error status is classified from its JSON and a success answer can
 * still become a Retryable rejection. open_stream instead hands a 2xx response to the event
 * connection unread.
 */
#include "http_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json_read.h"

namespace computer::http_client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Message of the Retryable error built from a success answer that rejects the result and allows
// another attempt.
constexpr std::string_view kRetryableRejection = "Vorn rejected the result and asked for another attempt";
// Code given to such a rejection when it has no error object or no string code in it.
constexpr std::string_view kDefaultRejectionCode = "result_conflict";

// The JSON text of a body; the error is the encoder's text (a string that is
// not valid UTF-8).
template <typename Json>
std::expected<std::string, std::string> encode(const Json& body) {
  // Catching here turns the encoder's exception into a value, which callers report as a Transport
  // error before any request is sent.
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(error.what());
  }
}

// An answer that is not JSON, or nests too deep to be handled safely, reads as null.
json parse_or_null(const std::string& text) {
  auto value = json_read::parse_bounded(text);
  return value ? std::move(*value) : json(nullptr);
}

// Only a JSON boolean true counts: a missing key, the string "true" or the number 1 all give
// false.
bool is_true(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A success answer by which the server asks for the result to be sent again.
std::optional<std::string> retry_requested(const json& value) {
  // {"outcome":"rejected","retryable":true,"error":{"code":"stale"}} yields "stale", and without a
  // string error.code it yields "result_conflict". With "retryable":false or any other outcome it
  // yields nothing, and the answer stands as a success.
  if (!value.is_object()) return std::nullopt;
  auto outcome = value.find("outcome");
  if (outcome == value.end() || *outcome != "rejected" || !is_true(value, "retryable")) return std::nullopt;
  auto error = value.find("error");
  if (error != value.end() && error->is_object()) {
    auto code = error->find("code");
    if (code != error->end() && code->is_string()) return code->get<std::string>();
  }
  return std::string(kDefaultRejectionCode);
}

// Wraps an error known before any request in an awaitable, so plain functions can return it where
// they would otherwise return a request coroutine.
asio::awaitable<RequestResult<json>> failed_with(RequestError error) { co_return std::unexpected(std::move(error)); }

// Everything a request coroutine needs, held by value so the operation can outlive the
// ComputerHttpClient that started it.
struct Poster {
  std::string url;
  std::string authorization;
  HttpClient client;
};

asio::awaitable<RequestResult<json>> attempt_encoded(Poster poster, std::string body) {
  Request request{.method = "POST",
                  .url = std::move(poster.url),
                  .headers = {{"Authorization", std::move(poster.authorization)},
                              {"Accept", "application/json"},
                              {"Content-Type", "application/json"}},
                  .body = std::move(body),
                  .file = std::nullopt};
  auto sending = poster.client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(RequestError::transport(std::move(sent.error())));
  Response response = std::move(*sent);
  // The status is taken first because the body is read even for an error answer, so that
  // classify_error can see its JSON.
  const std::uint16_t status = response.status();
  auto reading = response.read_to_end(kAnswerBodyLimit);
  auto text = co_await std::move(reading);
  json value = text ? parse_or_null(*text) : json(nullptr);
  // The status check comes before the read check. An error status whose body could not be read is
  // still classified, with a null body; only a success answer with an unreadable body is
  // Transport.
  if (!response.is_success()) co_return std::unexpected(classify_error(status, value));
  if (!text) co_return std::unexpected(RequestError::transport(std::move(text.error())));
  // A success answer may still be a retryable rejection. It becomes Retryable carrying the actual
  // 2xx status, so post_encoded tries again.
  if (auto code = retry_requested(value)) {
    co_return std::unexpected(RequestError::retryable(status, std::move(*code), std::string(kRetryableRejection)));
  }
  co_return value;
}

// The wait used when no RetrySleep is set: a steady_timer on the executor this coroutine runs on.
asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<RequestResult<json>> post_encoded(Poster poster, std::string body,
                                                  ComputerHttpClient::RetrySleep sleep) {
  // attempt counts from 0. The loop returns on success, on a non-retryable error, or with the last
  // result once attempt 4 (the fifth) has failed.
  for (int attempt = 0;; ++attempt) {
    // poster and body are copied on each attempt because attempt_encoded takes them by value and
    // consumes them.
    auto trying = attempt_encoded(poster, body);
    auto result = co_await std::move(trying);
    if (result || !result.error().is_retryable() || attempt + 1 >= kReceiptAttempts) co_return result;
    // The wait doubles each time: attempt 0 waits 100 ms and attempt 3 waits 800 ms. No wait
    // follows the fifth attempt.
    const std::chrono::milliseconds wait = kFirstRetryWait * (1 << attempt);
    // A set RetrySleep replaces the timer entirely. It was copied in, so later changes to the
    // client do not reach this loop.
    auto waiting = sleep ? sleep(wait) : sleep_for(wait);
    co_await std::move(waiting);
  }
}

asio::awaitable<RequestResult<events::EventConnection>> open_stream(Poster poster,
                                                                     std::optional<std::string> last_event_id) {
  Request request{.method = "GET",
                  .url = std::move(poster.url),
                  .headers = {{"Authorization", std::move(poster.authorization)}, {"Accept", "text/event-stream"}},
                  .body = std::nullopt,
                  .file = std::nullopt};
  // The Last-Event-ID header is added only when an id is given.
  if (last_event_id) request.headers.push_back({"Last-Event-ID", std::move(*last_event_id)});
  auto sending = poster.client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(RequestError::transport(std::move(sent.error())));
  if (!sent->is_success()) {
    auto classifying = error_from(std::move(*sent));
    RequestError error = co_await std::move(classifying);
    co_return std::unexpected(std::move(error));
  }
  // The 2xx response is handed over with its body unread, for the event connection to consume as a
  // stream.
  co_return events::EventConnection(std::move(*sent));
}

// Reads at most kAnswerBodyLimit. An unreadable, oversized or non-JSON body is classified with
// null, so an error always results.
asio::awaitable<RequestError> classify_answer(Response response) {
  const std::uint16_t status = response.status();
  auto reading = response.read_to_end(kAnswerBodyLimit);
  auto text = co_await std::move(reading);
  co_return classify_error(status, text ? parse_or_null(*text) : json(nullptr));
}

template <typename Json>
asio::awaitable<RequestResult<json>> post_json(Poster poster, const Json& body, ComputerHttpClient::RetrySleep sleep) {
  auto text = encode(body);
  if (!text) {
    return failed_with(RequestError::transport(std::move(text.error())));
  }
  return post_encoded(std::move(poster), std::move(*text), std::move(sleep));
}

}  // namespace

RequestResult<HttpClient> http_client() {
  auto built = HttpClient::build(ClientOptions{.connect_timeout = std::chrono::seconds(10)});
  if (!built) return std::unexpected(RequestError::transport(std::move(built.error())));
  return std::move(*built);
}

// A plain function returning the coroutine, so the response is moved into classify_answer's frame.
asio::awaitable<RequestError> error_from(Response response) { return classify_answer(std::move(response)); }

// Fails with the normaliser's error before any client is built; the credential is stored
// unchecked.
RequestResult<ComputerHttpClient> ComputerHttpClient::create(std::string_view server_url, std::string credential) {
  auto base_url = normalize_server_url(server_url);
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  auto client = http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return ComputerHttpClient(std::move(*base_url), std::move(credential), std::move(*client));
}

// Only the URL is checked. The given pool is kept, so clients made this way share its connections.
RequestResult<ComputerHttpClient> ComputerHttpClient::with_client(std::string_view server_url,
                                                                  std::string credential, HttpClient client) {
  auto base_url = normalize_server_url(server_url);
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  return ComputerHttpClient(std::move(*base_url), std::move(credential), std::move(client));
}

std::string ComputerHttpClient::endpoint(std::string_view path) const { return base_url_ + std::string(path); }

std::string ComputerHttpClient::authorization() const { return "Computer " + credential_; }

// One attempt with no retry. An encoding failure returns Transport without contacting the server.
asio::awaitable<RequestResult<json>> ComputerHttpClient::attempt_receipt(std::string path, json body) const {
  auto text = encode(body);
  Poster poster{endpoint(path), authorization(), client_};
  if (!text) {
    return failed_with(RequestError::transport(std::move(text.error())));
  }
  return attempt_encoded(std::move(poster), std::move(*text));
}

// retry_sleep_ is copied as it is now, so a later set_retry_sleep does not affect operations
// already started.
asio::awaitable<RequestResult<json>> ComputerHttpClient::post_receipt(std::string path, json body) const {
  return post_json(Poster{endpoint(path), authorization(), client_}, body, retry_sleep_);
}

// This overload keeps the body's key order in the sent text.
asio::awaitable<RequestResult<json>> ComputerHttpClient::post_receipt(std::string path,
                                                                      nlohmann::ordered_json body) const {
  return post_json(Poster{endpoint(path), authorization(), client_}, body, retry_sleep_);
}

// Each report converts its message with to_json and goes through post_receipt, so all of them
// share the retry policy.
asio::awaitable<RequestResult<json>> ComputerHttpClient::settle(json body) const {
  return post_receipt(std::string(kSettlementsPath), std::move(body));
}

asio::awaitable<RequestResult<json>> ComputerHttpClient::post_management_result(
    protocol::ManagementResult result) const {
  return post_receipt(std::string(kManagementResultPath), result.to_json());
}

asio::awaitable<RequestResult<json>> ComputerHttpClient::report_command(protocol::CommandStateReport report) const {
  return post_receipt(std::string(kCommandEventsPath), report.to_json());
}

asio::awaitable<RequestResult<json>> ComputerHttpClient::report_command_recovery(
    protocol::CommandRecovery recovery) const {
  return post_receipt(std::string(kCommandRecoveryPath), recovery.to_json());
}

asio::awaitable<RequestResult<json>> ComputerHttpClient::report_environment(
    protocol::EnvironmentReport report) const {
  return post_receipt(std::string(kEnvironmentPath), report.to_json());
}

asio::awaitable<RequestResult<events::EventConnection>> ComputerHttpClient::open_events(
    std::optional<std::string> last_event_id) const {
  return open_stream(Poster{endpoint(kEventsPath), authorization(), client_}, std::move(last_event_id));
}

}  // namespace computer::http_client
