// ManagementDispatcher: runs the management requests of the service's user
// interface (browse, search, stat, find, conditional writes, snapshots).
//
// current-directory, directory-check and file-read run here; listings and
// searches in `browse`, stat, find and the conditional reads and writes in
// `filesystem` and `file_io`, snapshots in `snapshot`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "scope/scope.h"
#include "shutdown.h"

namespace computer::management {

namespace snapshot {
class SnapshotUploader;
}

class ManagementDispatcher {
 public:
  // Without an uploader, file snapshots answer that no transport is configured.
  // Under a scope every path a request names is reached beneath its allowed
  // folder (scope/beneath.h); one outside fails with EACCES.
  static std::shared_ptr<ManagementDispatcher> create(std::shared_ptr<snapshot::SnapshotUploader> uploader = nullptr,
                                                      scope::Scope scope = scope::Scope()) {
    return std::make_shared<ManagementDispatcher>(std::move(uploader), std::move(scope));
  }
  explicit ManagementDispatcher(std::shared_ptr<snapshot::SnapshotUploader> uploader,
                                scope::Scope scope = scope::Scope())
      : uploader_(std::move(uploader)), scope_(std::make_shared<const scope::Scope>(std::move(scope))) {}

  // Takes the next search ticket (the search generation after incrementing).
  std::uint64_t next_search_ticket() { return search_generation_.fetch_add(1) + 1; }
  std::uint64_t search_generation() const { return search_generation_.load(); }

  // Stops the dispatcher: operations still running end as soon as they can
  // (an upload in progress ends with "Computer stopped").
  void close() { stop_.request(); }
  bool is_closed() const { return stop_.is_requested(); }

  // The allowed folders of the running Computer (none: nothing is confined).
  std::shared_ptr<const scope::Scope> scope() const { return scope_; }

  // The outcome of one admitted request (completed or failed; never an
  // error of the call). `ticket` is the search ticket taken at admission.
  static boost::asio::awaitable<nlohmann::json> execute_admitted(std::shared_ptr<ManagementDispatcher> self,
                                                                 protocol::ManagementRequest request,
                                                                 std::optional<std::uint64_t> ticket);

 private:
  std::atomic<std::uint64_t> search_generation_{0};
  std::shared_ptr<snapshot::SnapshotUploader> uploader_;
  // Shared with the file jobs, which may outlive a request's coroutine.
  std::shared_ptr<const scope::Scope> scope_;
  Shutdown stop_;
};

}  // namespace computer::management
