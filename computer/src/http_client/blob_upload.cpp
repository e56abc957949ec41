// The blob upload of a snapshot: ask the server whether it holds the
// content, send it only when it does not, and check what it stored.
#include "http_client.h"

#include <algorithm>

#include "json_read.h"

namespace computer::http_client {

namespace asio = boost::asio;

namespace {

using Uploaded = std::expected<SnapshotBlob, std::string>;

// Error prefixes, so a reported failure names its stage: preparation or upload, then transport or
// the answer. The mismatch text stands alone.
constexpr std::string_view kPrepareFailed = "blob prepare failed: ";
constexpr std::string_view kInvalidPrepare = "invalid blob prepare response: ";
constexpr std::string_view kUploadFailed = "blob upload failed: ";
constexpr std::string_view kInvalidReceipt = "invalid blob upload receipt: ";
constexpr std::string_view kReceiptMismatch = "blob receipt mismatch";

// The only two status values a preparation answer may carry; any other status is an error that
// lists both.
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kUploadRequired = "upload_required";

// Copies of the client's URL, authorization text and pool handle, owned by the upload coroutine so
// it never refers back to the ComputerHttpClient.
struct Uploader {
  std::string base_url;
  std::string authorization;
  HttpClient client;
};

// The digest names the upload's URL, so it must be nothing but a digest.
bool is_sha256_hex(std::string_view text) {
  // Exactly 64 lower-case hex characters. An upper-case digest or one of 63 characters is refused
  // before any request, so nothing else can reach the PUT path.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both requests carry the same credential and app id; only the content type differs, JSON for the
// preparation and octet-stream for the file.
std::vector<Header> blob_headers(const Uploader& uploader, const BlobUpload& upload, std::string content_type) {
  return {{"Authorization", uploader.authorization},
          {"x-vorn-app-id", upload.app_id},
          {"Accept", "application/json"},
          {"Content-Type", std::move(content_type)}};
}

// Sends one request and reads the whole body of a 2xx answer. The error is
// `failed` followed by the HTTP layer's text, or by "HTTP <status>".
asio::awaitable<std::expected<std::string, std::string>> exchange(HttpClient client, Request request,
                                                                  std::string_view failed) {
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::string(failed) + sent.error());
  // A non-2xx answer is reported by its status alone, with its body unread: a 413 on the PUT gives
  // "blob upload failed: HTTP 413".
  if (!sent->is_success()) co_return std::unexpected(std::string(failed) + "HTTP " + std::to_string(sent->status()));
  auto reading = sent->read_to_end(kAnswerBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::string(failed) + body.error());
  co_return std::move(*body);
}

// The answer to a preparation: the blob the server already holds, or
// nothing when it asks for the upload.
std::expected<std::optional<SnapshotBlob>, std::string> read_prepare_answer(std::string_view text) {
  // A parse failure returns the parser's text, which upload_blob prefixes with kInvalidPrepare.
  auto value = json_read::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  json_read::Fields fields(*value, "struct PrepareBlobResponse");
  std::string status = fields.string("status");
  // Stops here when status could not be read, so an unread status is never compared.
  if (!fields.ok()) return std::move(fields).finish(std::optional<SnapshotBlob>());
  // "upload_required" returns before "blob" is looked at, so that answer needs no blob field.
  if (status == kUploadRequired) return std::optional<SnapshotBlob>();
  if (status != kAvailable) {
    constexpr std::string_view kStatuses[] = {kAvailable, kUploadRequired};
    return std::unexpected(json_read::unknown_variant(status, kStatuses));
  }
  // Only "available" reads the blob; finish then yields it or the reader's error.
  auto blob = fields.record<SnapshotBlob>("blob", SnapshotBlob::from_json);
  return std::move(fields).finish(std::optional<SnapshotBlob>(std::move(blob)));
}

std::expected<SnapshotBlob, std::string> read_receipt(std::string_view text) {
  auto value = json_read::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return SnapshotBlob::from_json(*value);
}

// Used both for a blob the server already holds and for the upload receipt. A receipt with the
// right hash but one byte fewer is still a mismatch.
Uploaded matching(SnapshotBlob blob, const BlobUpload& upload) {
  if (blob.hash != upload.sha256 || blob.size != upload.byte_size) {
    return std::unexpected(std::string(kReceiptMismatch));
  }
  return blob;
}

asio::awaitable<Uploaded> upload_blob(Uploader uploader, BlobUpload upload) {
  if (!is_sha256_hex(upload.sha256)) {
    co_return std::unexpected(std::string(kPrepareFailed) + "invalid SHA-256 digest");
  }
  // ordered_json keeps the keys in the sent text in the order app_id, sha256, byte_size.
  nlohmann::ordered_json preparation;
  preparation["app_id"] = upload.app_id;
  preparation["sha256"] = upload.sha256;
  preparation["byte_size"] = upload.byte_size;
  auto text = protocol::dump(preparation);
  if (!text) co_return std::unexpected(std::string(kPrepareFailed) + text.error());

  Request prepare{.method = "POST",
                  .url = uploader.base_url + std::string(kPrepareBlobPath),
                  .headers = blob_headers(uploader, upload, "application/json"),
                  .body = std::move(*text),
                  .file = std::nullopt};
  auto preparing = exchange(uploader.client, std::move(prepare), kPrepareFailed);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto answer = read_prepare_answer(*prepared);
  if (!answer) co_return std::unexpected(std::string(kInvalidPrepare) + answer.error());
  // The server holds this content already: nothing is sent.
  if (*answer) co_return matching(std::move(**answer), upload);

  // The file is streamed from upload.path with the declared byte_size. The digest in the URL was
  // checked above, and the receipt is checked after.
  Request put{.method = "PUT",
              .url = uploader.base_url + std::string(kBlobsPath) + upload.sha256,
              .headers = blob_headers(uploader, upload, "application/octet-stream"),
              .body = std::nullopt,
              .file = FileBody{upload.path, upload.byte_size}};
  auto putting = exchange(uploader.client, std::move(put), kUploadFailed);
  auto stored = co_await std::move(putting);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The receipt is the blob record itself, not wrapped in a status object as the preparation
  // answer is.
  auto receipt = read_receipt(*stored);
  if (!receipt) co_return std::unexpected(std::string(kInvalidReceipt) + receipt.error());
  co_return matching(std::move(*receipt), upload);
}

}  // namespace

// Returns the coroutine without awaiting it. The Uploader copies are taken now, so this client may
// be dropped while the upload runs.
asio::awaitable<Uploaded> ComputerHttpClient::upload_snapshot(BlobUpload upload) const {
  return upload_blob(Uploader{base_url_, authorization(), client_}, std::move(upload));
}

}  // namespace computer::http_client
