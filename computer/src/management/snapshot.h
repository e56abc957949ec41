// The file-snapshot management operation: stage a file or a directory's
// manifest, hand it to the uploader, and describe the stored blob.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "management/snapshot_uploader.h"
#include "scope/scope.h"
#include "shutdown.h"

namespace computer::management::snapshot {

// The outcome of one file-snapshot request: protocol::completed with
// blob_hash, filename, path, byte_size, media_type, properties and kind, or
// protocol::failed with the code and message of what went wrong. Never fails
// as a call.
//
// Staging runs as a file job. The upload races `stopped`: once a stop is
// requested the upload is abandoned (and not started when the stop came
// first) with management_failed "Computer stopped"; so is an upload still
// running when the Shutdown is gone, as nobody could stop it any more. The staging directory is gone when
// the outcome is returned, and also when the operation is cancelled (then
// removed on the blocking pool). A null `uploader` answers "file snapshot
// transport is not configured".
boost::asio::awaitable<nlohmann::json> file_snapshot(std::shared_ptr<SnapshotUploader> uploader,
                                                     std::string working_directory, nlohmann::json params,
                                                     Subscription stopped, scope::Scope scope = scope::Scope());

}  // namespace computer::management::snapshot
