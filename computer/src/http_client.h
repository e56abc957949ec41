// ComputerHttpClient: the Computer's only client of the server. It holds the
// normalised server URL, the credential and one shared connection pool, and
// offers one operation per server endpoint. JSON reports travel through
// `post_receipt`, which retries what is worth another attempt.
//
// Clones share the pool and may be used from several tasks at once. Every
// operation is a coroutine that owns copies of what it needs, so a clone may
// be dropped while its operations run; each is cancellation-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events.h"
#include "http_client/request_error.h"
#include "http_client/snapshot_blob.h"
#include "http_client/transport.h"
#include "protocol.h"

namespace computer::http_client {

inline constexpr std::string_view kActivatePath = "/v1/activate_computer";
inline constexpr std::string_view kEventsPath = "/v1/computer/events";
inline constexpr std::string_view kSettlementsPath = "/v1/computer/settlements";
inline constexpr std::string_view kManagementResultPath = "/computer/management-result";
inline constexpr std::string_view kCommandEventsPath = "/v1/computer/command-events";
inline constexpr std::string_view kCommandRecoveryPath = "/v1/computer/command-recovery";
inline constexpr std::string_view kEnvironmentPath = "/v1/computer/environment";
inline constexpr std::string_view kPrepareBlobPath = "/v1/prepare_blob";
inline constexpr std::string_view kBlobsPath = "/v1/blobs/";  // followed by the digest

// The JSON answers of the server (receipts, activation, blob answers, error
// bodies) are small; a longer one is not read.
inline constexpr std::size_t kAnswerBodyLimit = 1 << 20;

// post_receipt makes at most this many attempts.
inline constexpr int kReceiptAttempts = 5;
// The wait after failed attempt k (from 0) is this times 2^k: 100, 200, 400, 800 ms.
inline constexpr std::chrono::milliseconds kFirstRetryWait{100};

// The server URL without its trailing slashes. InvalidServerUrl (carrying
// `url` as given) when nothing is left, when it does not begin with
// "https://" or "http://" (exactly, in lower case), or when it is
// "http://" to a host other than a loopback one (localhost, 127.0.0.0/8, ::1).
RequestResult<std::string> normalize_server_url(std::string_view url);

// The shared HTTP client: connect limit 10 s, no overall limit. Transport
// with the builder's text when it cannot be built.
RequestResult<HttpClient> http_client();

// The error of a non-success answer: its body read as JSON (null when it is
// not JSON, cannot be read or exceeds kAnswerBodyLimit), classified by
// classify_error.
boost::asio::awaitable<RequestError> error_from(Response response);

class ComputerHttpClient {
 public:
  // Waits between attempts of post_receipt; replaceable so tests need not wait.
  using RetrySleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  // Normalises `server_url` (InvalidServerUrl) and builds the shared client.
  static RequestResult<ComputerHttpClient> create(std::string_view server_url, std::string credential);
  // As create, on an existing pool (its clones share connections).
  static RequestResult<ComputerHttpClient> with_client(std::string_view server_url, std::string credential,
                                                       HttpClient client);

  const std::string& base_url() const { return base_url_; }
  // base_url followed by `path` (which begins with "/").
  std::string endpoint(std::string_view path) const;
  // "Computer <credential>", the credential exactly as stored.
  std::string authorization() const;
  const HttpClient& client() const { return client_; }

  void set_retry_sleep(RetrySleep sleep) { retry_sleep_ = std::move(sleep); }

  // One JSON POST to `path`: the answer's JSON (null for an empty or non-JSON
  // success body), or its error. A success body that cannot be read or
  // exceeds kAnswerBodyLimit is a Transport failure. A success answer whose `outcome` is
  // "rejected" with `retryable` true is Retryable.
  boost::asio::awaitable<RequestResult<nlohmann::json>> attempt_receipt(std::string path,
                                                                        nlohmann::json body) const;
  // attempt_receipt until it succeeds, fails finally, or 5 attempts failed;
  // waits 100, 200, 400, 800 ms between attempts.
  boost::asio::awaitable<RequestResult<nlohmann::json>> post_receipt(std::string path, nlohmann::json body) const;
  boost::asio::awaitable<RequestResult<nlohmann::json>> post_receipt(std::string path,
                                                                     nlohmann::ordered_json body) const;

  // POST /v1/computer/settlements with a settlement body.
  boost::asio::awaitable<RequestResult<nlohmann::json>> settle(nlohmann::json body) const;
  // POST /computer/management-result.
  boost::asio::awaitable<RequestResult<nlohmann::json>> post_management_result(
      protocol::ManagementResult result) const;
  // POST /v1/computer/command-events; the answer is meant to be a CommandEventAck.
  boost::asio::awaitable<RequestResult<nlohmann::json>> report_command(protocol::CommandStateReport report) const;
  // POST /v1/computer/command-recovery.
  boost::asio::awaitable<RequestResult<nlohmann::json>> report_command_recovery(
      protocol::CommandRecovery recovery) const;
  // POST /v1/computer/environment.
  boost::asio::awaitable<RequestResult<nlohmann::json>> report_environment(
      protocol::EnvironmentReport report) const;

  // GET /v1/computer/events, naming the last event taken when there is one.
  // A 2xx answer becomes the open stream; other statuses their error_from.
  // One attempt and no time limit: events::open_lease bounds it.
  boost::asio::awaitable<RequestResult<events::EventConnection>> open_events(
      std::optional<std::string> last_event_id) const;

  // Uploads a staged snapshot unless the server holds it already: POST
  // /v1/prepare_blob, then, when the server asks for it, PUT
  // /v1/blobs/<sha256> with the file streamed from disk. One attempt each, no
  // time limit. The blob the server describes must carry the upload's digest
  // and size. The error is the text to report: "blob prepare failed: ...",
  // "invalid blob prepare response: ...", "blob upload failed: ...",
  // "invalid blob upload receipt: ..." or "blob receipt mismatch".
  boost::asio::awaitable<std::expected<SnapshotBlob, std::string>> upload_snapshot(BlobUpload upload) const;

 private:
  ComputerHttpClient(std::string base_url, std::string credential, HttpClient client)
      : base_url_(std::move(base_url)), credential_(std::move(credential)), client_(std::move(client)) {}

  std::string base_url_;
  std::string credential_;  // secret: never printed
  HttpClient client_;
  RetrySleep retry_sleep_;  // empty: a real timer
};

// Exchanges an activation code for an identity: one POST to
// /v1/activate_computer without credential and without retries. The error is
// the text to show: a RequestError's display text, or "invalid activation
// response: " and the reader's text for a success body that is not an
// ActivateResponse.
boost::asio::awaitable<std::expected<protocol::ActivateResponse, std::string>> activate(
    std::string server_url, protocol::ActivationRequest request);

}  // namespace computer::http_client
