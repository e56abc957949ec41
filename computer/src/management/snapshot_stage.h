// Staging of a file snapshot: the file, or the manifest of a directory, is
// copied into a private temporary directory and hashed on the way, so that
// what is announced to the server and what is uploaded are the same bytes
// however the source changes meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scope/beneath.h"
#include "http_client/snapshot_blob.h"
#include "management/snapshot_error.h"
#include "management/snapshot_request.h"
#include "management/snapshot_staging.h"

namespace computer::management::snapshot {

// Files are copied and hashed in chunks of this size.
inline constexpr std::size_t kStageChunk = 65'536;

enum class SnapshotKind { File, Directory };
// "file" or "directory".
std::string_view kind_name(SnapshotKind kind);

struct Digest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// A staged snapshot. Dropping it removes its temporary directory (blocking:
// asynchronous code hands it to the blocking pool to drop).
class Staged {
 public:
  Staged() = default;  // owns nothing
  Staged(StagingDirectory directory, Digest digest, SnapshotKind kind, std::string source, std::string app_id)
      : directory_(std::move(directory)),
        digest_(std::move(digest)),
        kind_(kind),
        source_(std::move(source)),
        app_id_(std::move(app_id)) {}

  const std::string& directory() const { return directory_.path(); }
  std::string file() const { return directory_.file(); }
  const std::string& sha256() const { return digest_.sha256; }
  std::uint64_t byte_size() const { return digest_.size; }
  SnapshotKind kind() const { return kind_; }
  // The resolved source path.
  const std::string& source() const { return source_; }
  const std::string& app_id() const { return app_id_; }

  // What the uploader sends: the staged file, its digest and size, the app id.
  http_client::BlobUpload upload() const;

 private:
  StagingDirectory directory_;
  Digest digest_;
  SnapshotKind kind_ = SnapshotKind::File;
  std::string source_;
  std::string app_id_;
};

// Stages `request.path` resolved against `working_directory` (blocking).
// The path is examined without following a link: a regular file is copied,
// a directory is described by its manifest, anything else is refused. The
// staged content is at most request.limit() bytes. On failure nothing staged
// is left behind.
// Under a scope the source is reached beneath its allowed folder.
SnapshotResult<Staged> stage(std::string_view working_directory, const SnapshotRequest& request,
                             const scope::Scope& scope = scope::unconfined());

// Copies the regular file `source` (not followed when it is a link) into
// `target`, created exclusively with mode 0600, in kStageChunk pieces, hashing
// as it goes. A file that grows past `limit` bytes fails with "file snapshot
// too large".
SnapshotResult<Digest> stage_file(const std::string& source, const std::string& target, std::uint64_t limit,
                                  const scope::Scope& scope = scope::unconfined());

// The SHA-256 of `bytes`, as Digest::sha256.
std::string hash_bytes(std::string_view bytes);

// The last component of a resolved path, decoded as UTF-8 with replacement;
// "snapshot" for a path that has none ("/").
std::string file_name_of(std::string_view path);

}  // namespace computer::management::snapshot
