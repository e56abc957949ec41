/*
 * Creates and removes the private temporary directory that a snapshot is staged in. create builds
 * a mkdtemp pattern under the temporary root, and ownership of the resulting path moves with the
 * object. The destructor and move assignment call remove. remove unlinks the staged file, then
 * removes the directory, and clears the path so that a second call does nothing.
 */
#include "management/snapshot_staging.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "log_line.h"

namespace computer::management::snapshot {

namespace {

std::string temporary_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; an unset or relative one falls back to /tmp. Trailing slashes
  // are stripped, but a lone "/" is kept.
  std::string root = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

SysResult<StagingDirectory> StagingDirectory::create() {
  std::string root = temporary_root();
  // A root of "/" adds nothing before the separator, so the pattern starts with a single slash.
  std::string pattern = (root == "/" ? "" : root) + "/" + std::string(kStagingPrefix) + "XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp makes the directory with mode 0700 under a name no one else has.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(SysError::last());
  return StagingDirectory(std::string(name.data()));
}

StagingDirectory::~StagingDirectory() { remove(); }

// The moved-from object is left with an empty path, so its destructor removes nothing.
StagingDirectory::StagingDirectory(StagingDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingDirectory& StagingDirectory::operator=(StagingDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void StagingDirectory::remove() {
  if (path_.empty()) return;
  const std::string staged = file();
  // ENOENT is not logged, because the staged file does not exist when nothing was created yet.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
    SysError error = SysError::last();
    log_line("snapshot staging file not removed: " + staged + ": " + error.message());
  }
  // rmdir fails if anything else is left in the directory. The failure is logged, and the path is
  // cleared anyway.
  if (::rmdir(path_.c_str()) != 0) {
    SysError error = SysError::last();
    log_line("snapshot staging directory not removed: " + path_ + ": " + error.message());
  }
  path_.clear();
}

}  // namespace computer::management::snapshot
