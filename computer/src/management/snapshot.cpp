#include "management/snapshot.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <variant>

#include "blocking.h"
#include "management/snapshot_error.h"
#include "management/snapshot_request.h"
#include "management/snapshot_stage.h"
#include "protocol.h"
#include "tools/error.h"
#include "utf8.h"

namespace computer::management::snapshot {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Uploaded = std::expected<http_client::SnapshotBlob, std::string>;

nlohmann::json failed(const SnapshotError& error) { return protocol::failed(error.code, error.message); }

nlohmann::json failed(std::string_view message) {
  return protocol::failed(tools::codes::kManagementFailed, message);
}

// Holds a staged snapshot while asynchronous code uses it. Removing the
// staging directory blocks, so a holder dropped with the snapshot still in it
// (the operation was cancelled) hands the snapshot to the blocking pool.
class StagedHolder {
 public:
  StagedHolder(asio::any_io_executor executor, Staged staged)
      : executor_(std::move(executor)), staged_(std::move(staged)) {}
  StagedHolder(const StagedHolder&) = delete;
  StagedHolder& operator=(const StagedHolder&) = delete;
  ~StagedHolder() {
    if (!staged_) return;
    // A pool that no longer runs jobs destroys this one unrun, which drops
    // the snapshot all the same.
    asio::post(blocking::pool_of(executor_), [staged = std::move(*staged_)]() mutable { Staged dropped = std::move(staged); });
  }

  const Staged& operator*() const { return *staged_; }
  Staged take() {
    Staged staged = std::move(*staged_);
    staged_.reset();
    return staged;
  }

 private:
  asio::any_io_executor executor_;
  std::optional<Staged> staged_;
};

// Drops a staged snapshot as a file job and waits for its directory to be gone.
asio::awaitable<void> drop(Staged staged) {
  auto dropping = [staged = std::move(staged)]() mutable -> tools::ToolResult<bool> {
    Staged dropped = std::move(staged);
    return true;
  };
  auto dropped = co_await blocking::run(dropping);
  (void)dropped;  // the job cannot fail; a removal problem is logged by the directory
}

// The upload, abandoned as "Computer stopped" once a stop is requested.
asio::awaitable<Uploaded> upload_until_stopped(std::shared_ptr<SnapshotUploader> uploader,
                                               http_client::BlobUpload upload, Subscription stopped) {
  if (stopped.is_requested()) co_return std::unexpected(std::string(kStopped));
  auto uploading = uploader->upload_snapshot(std::move(upload));
  auto stopping = stopped.requested();
  auto racing = std::move(uploading) || std::move(stopping);
  auto first = co_await std::move(racing);
  if (first.index() != 0) co_return std::unexpected(std::string(kStopped));
  co_return std::get<0>(std::move(first));
}

nlohmann::json described(const Staged& staged, const http_client::SnapshotBlob& blob) {
  std::string filename = file_name_of(staged.source());
  if (staged.kind() == SnapshotKind::Directory) filename += ".json";
  return nlohmann::json{{"blob_hash", blob.hash},
                        {"filename", std::move(filename)},
                        {"path", utf8::decode_lossy(staged.source())},
                        {"byte_size", staged.byte_size()},
                        {"media_type", blob.media_type},
                        {"properties", blob.properties},
                        {"kind", kind_name(staged.kind())}};
}

}  // namespace

asio::awaitable<nlohmann::json> file_snapshot(std::shared_ptr<SnapshotUploader> uploader,
                                              std::string working_directory, nlohmann::json params,
                                              Subscription stopped, scope::Scope scope) {
  if (!uploader) co_return failed(kNoTransport);
  auto request = SnapshotRequest::from_params(params);
  if (!request) co_return failed(request.error());

  auto staging = [working_directory = std::move(working_directory),
                  request = std::move(*request),
                  scope = std::move(scope)]() -> tools::ToolResult<SnapshotResult<Staged>> {
    return stage(working_directory, request, scope);
  };
  auto staged = co_await blocking::run(staging);
  if (!staged) co_return failed(staged.error().message);  // "filesystem task failed: ..."
  if (!*staged) co_return failed(staged->error());
  auto executor = co_await asio::this_coro::executor;
  StagedHolder holder(executor, std::move(**staged));

  auto uploading = upload_until_stopped(std::move(uploader), (*holder).upload(), std::move(stopped));
  auto uploaded = co_await std::move(uploading);
  nlohmann::json outcome;
  if (!uploaded) {
    outcome = failed(uploaded.error());
  } else if (uploaded->hash != (*holder).sha256() || uploaded->size != (*holder).byte_size()) {
    outcome = failed(kReceiptMismatch);
  } else {
    outcome = protocol::completed(described(*holder, *uploaded));
  }
  auto dropping = drop(holder.take());
  co_await std::move(dropping);
  co_return outcome;
}

}  // namespace computer::management::snapshot
