// SnapshotUploader: where a staged snapshot goes. The runtime's uploader is
// the server's blob store through the HTTP client; tests put their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "http_client/snapshot_blob.h"

namespace computer::http_client {
class ComputerHttpClient;
}

namespace computer::management::snapshot {

class SnapshotUploader {
 public:
  virtual ~SnapshotUploader() = default;

  // Stores the staged file unless the store holds its content already, and
  // describes the stored blob; the error is the text to report. The staged
  // file stays in place until the returned awaitable has completed or has
  // been cancelled. Must be cancellation-safe.
  virtual boost::asio::awaitable<std::expected<http_client::SnapshotBlob, std::string>> upload_snapshot(
      http_client::BlobUpload upload) = 0;
};

// The uploader of a running Computer: ComputerHttpClient::upload_snapshot on
// a clone of `client` (which shares its connection pool).
std::shared_ptr<SnapshotUploader> http_uploader(const http_client::ComputerHttpClient& client);

}  // namespace computer::management::snapshot
