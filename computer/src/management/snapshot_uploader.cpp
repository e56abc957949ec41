/*
 * Adapts ComputerHttpClient to the SnapshotUploader interface. http_uploader copies the given
 * client into a shared HttpUploader. Its upload_snapshot forwards each BlobUpload to the client's
 * upload_snapshot and returns that awaitable unchanged.
 */
#include "management/snapshot_uploader.h"

#include "http_client.h"

namespace computer::management::snapshot {

namespace {

class HttpUploader final : public SnapshotUploader {
 public:
  explicit HttpUploader(http_client::ComputerHttpClient client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<http_client::SnapshotBlob, std::string>> upload_snapshot(
      http_client::BlobUpload upload) override {
    // The client's operation owns copies of what it needs.
    return client_.upload_snapshot(std::move(upload));
  }

 private:
  http_client::ComputerHttpClient client_;
};

}  // namespace

std::shared_ptr<SnapshotUploader> http_uploader(const http_client::ComputerHttpClient& client) {
  return std::make_shared<HttpUploader>(client);
}

}  // namespace computer::management::snapshot
