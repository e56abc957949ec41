/*
 * Copies a requested regular file, or a directory's JSON manifest, into a fresh StagingDirectory
 * and hashes the bytes as they are written. stage validates and resolves the path, examines it
 * without following links, and chooses between file and directory. It checks sizes against
 * request.limit() and then calls stage_file or stage_text. The resulting Digest and the owned
 * directory make up a Staged, whose upload() hands the staged file's path, hash and size to the
 * uploader. On any failure after the directory is created, returning destroys it together with any
 * partial file.
 */
#include "management/snapshot_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files.h"
#include "management/snapshot_manifest.h"
#include "sha256.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::management::snapshot {

namespace {

SnapshotError system_error() { return SnapshotError::from_system(SysError::last()); }

// Retries only on EINTR. O_CLOEXEC is always added so the descriptor is not inherited across exec.
SysResult<UniqueFd> open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  while ((fd = ::open(path.c_str(), flags | O_CLOEXEC, mode)) < 0) {
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
  return UniqueFd(fd);
}

// The staged file is new and private: it is never an existing file or a link
// someone placed there.
SysResult<UniqueFd> create_staged(const std::string& target) {
  return open_retrying(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

SnapshotResult<Digest> stage_text(const std::string& text, const std::string& target) {
  auto out = create_staged(target);
  if (!out) return std::unexpected(SnapshotError::from_system(out.error()));
  // The digest is computed from the string in memory, which matches the staged file exactly once
  // write_all has succeeded.
  if (auto written = files::write_all(out->get(), text); !written) {
    return std::unexpected(SnapshotError::from_system(written.error()));
  }
  return Digest{hash_bytes(text), text.size()};
}

}  // namespace

std::string_view kind_name(SnapshotKind kind) { return kind == SnapshotKind::Directory ? "directory" : "file"; }

http_client::BlobUpload Staged::upload() const {
  return http_client::BlobUpload{.path = file(), .sha256 = sha256(), .byte_size = byte_size(), .app_id = app_id()};
}

std::string hash_bytes(std::string_view bytes) { return sha256_hex(bytes); }

std::string file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped, but one character is always kept. So "/a/b/" gives "b", and "/"
  // or "//" end up as "/", whose component after the slash is empty and yields "snapshot".
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path without any slash is its own name; "." and ".." also map to "snapshot".
  if (name.empty() || name == "." || name == "..") return "snapshot";
  return utf8::decode_lossy(name);
}

SnapshotResult<Digest> stage_file(const std::string& source, const std::string& target, std::uint64_t limit,
                                  const scope::Scope& scope) {
  // Non-blocking, so that a FIFO put in the file's place since it was
  // examined cannot hold the job; the type is checked on what was opened.
  auto in = scope::open(scope, source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, scope::Access::kRead);
  if (!in) return std::unexpected(SnapshotError::from_system(in.error()));
  struct stat st{};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(system_error());
  // A FIFO, device or directory found here is refused before anything is created in the staging
  // directory.
  if (!S_ISREG(st.st_mode)) return std::unexpected(SnapshotError::failed(std::string(kNotRegularFile)));
  auto out = create_staged(target);
  if (!out) return std::unexpected(SnapshotError::from_system(out.error()));

  // The buffer is allocated once and reused. read may return fewer than kStageChunk bytes, so only
  // n bytes are hashed and written each time.
  std::vector<char> buffer(kStageChunk);
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file grew since its size was checked.
    if (total > limit) return std::unexpected(SnapshotError::failed(std::string(kFileTooLarge)));
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    hash.update(chunk);
    if (auto written = files::write_all(out->get(), chunk); !written) {
      return std::unexpected(SnapshotError::from_system(written.error()));
    }
  }
  // Reached only at end of file, so the hash and total describe exactly the bytes written to
  // target.
  return Digest{hash.finish_hex(), total};
}

SnapshotResult<Staged> stage(std::string_view working_directory, const SnapshotRequest& request,
                             const scope::Scope& scope) {
  // Both paths are checked before anything is resolved or opened, and a failure is returned as a
  // system error.
  if (auto valid = files::validate_local_path(working_directory, true); !valid) {
    return std::unexpected(SnapshotError::from_system(valid.error()));
  }
  if (auto valid = files::validate_local_path(request.path, false); !valid) {
    return std::unexpected(SnapshotError::from_system(valid.error()));
  }
  std::string source = files::resolve(working_directory, request.path);
  auto looked = scope::status(scope, source, false);
  if (!looked) return std::unexpected(SnapshotError::from_system(looked.error()));
  const struct stat st = *looked;
  // Because the lookup does not follow links, a symlink is neither regular nor a directory and is
  // refused below.
  const bool regular = S_ISREG(st.st_mode);
  // file_only is checked first, so a directory under file_only fails with kNotRegularFile rather
  // than being listed.
  if (!regular && request.file_only) return std::unexpected(SnapshotError::failed(std::string(kNotRegularFile)));
  if (!regular && !S_ISDIR(st.st_mode)) {
    return std::unexpected(SnapshotError::failed(std::string(kNotFileOrDirectory)));
  }
  const std::uint64_t limit = request.limit();
  // This uses the size from the lookup; stage_file checks again while copying because the file can
  // grow meanwhile. With limit 1000 and st_size 1001, the request fails here before any staging
  // directory exists.
  if (regular && static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(SnapshotError::failed(std::string(kFileTooLarge)));
  }

  // Created only after every check has passed, so a refused request leaves nothing in the
  // temporary directory.
  auto staging = StagingDirectory::create();
  if (!staging) return std::unexpected(SnapshotError::from_system(staging.error()));
  SnapshotResult<Digest> digest;
  SnapshotKind kind;
  if (regular) {
    kind = SnapshotKind::File;
    digest = stage_file(source, staging->file(), limit, scope);
  } else {
    kind = SnapshotKind::Directory;
    auto manifest = directory_manifest(source, scope);
    if (!manifest) return std::unexpected(SnapshotError::from_system(manifest.error()));
    // The manifest is bounded by kManifestBytes, but a smaller request limit can still reject it;
    // for example, max_bytes 100 against a 300-byte manifest.
    if (manifest->size() > limit) return std::unexpected(SnapshotError::failed(std::string(kDirectoryTooLarge)));
    digest = stage_text(*manifest, staging->file());
  }
  // Returning here destroys staging, which unlinks any partial file and removes the directory.
  if (!digest) return std::unexpected(std::move(digest.error()));
  // staging moves into the Staged value, so the directory lives as long as that value does.
  return Staged(std::move(*staging), std::move(*digest), kind, std::move(source), request.app_id);
}

}  // namespace computer::management::snapshot
