#include "management/snapshot_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include <nlohmann/json.hpp>

#include "unique_fd.h"
#include "utf8.h"

namespace computer::management::snapshot {

namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

struct Names {
  std::vector<std::string> first;  // the smallest names, in byte order
  std::uint64_t total = 0;         // every name of the directory
};

// The smallest kManifestEntries + 1 names (one more than fits, to tell
// whether any were left out) and the count of all names. A max-heap keeps
// memory bounded for a directory of any size.
SysResult<Names> read_names(DIR* dir) {
  std::priority_queue<std::string> smallest;
  Names names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(SysError::last());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++names.total;
    if (smallest.size() <= kManifestEntries) {
      smallest.emplace(name);
    } else if (name < smallest.top()) {
      smallest.pop();
      smallest.emplace(name);
    }
  }
  names.first.reserve(smallest.size());
  while (!smallest.empty()) {
    names.first.push_back(smallest.top());
    smallest.pop();
  }
  std::reverse(names.first.begin(), names.first.end());
  return names;
}

const char* type_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISREG(mode)) return "file";
  return "other";
}

nlohmann::ordered_json manifest_json(nlohmann::ordered_json entries, bool truncated) {
  nlohmann::ordered_json manifest;
  manifest["entries"] = std::move(entries);
  manifest["truncated"] = truncated;
  return manifest;
}

}  // namespace

SysResult<std::string> directory_manifest(const std::string& path, const scope::Scope& scope) {
  auto opened = scope::open(scope, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, scope::Access::kRead);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd directory = std::move(*opened);
  // fdopendir takes the descriptor; a duplicate keeps ours for fstatat.
  int listing_fd = ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(SysError::last());
  DirHandle dir(::fdopendir(listing_fd));
  if (!dir) {
    SysError error = SysError::last();
    ::close(listing_fd);
    return std::unexpected(error);
  }
  auto names = read_names(dir.get());
  if (!names) return std::unexpected(names.error());

  // The manifest's length is counted as it grows, with "false" (the longer
  // value) for `truncated`, so the final text never exceeds the limit.
  const std::size_t empty_length = manifest_json(nlohmann::ordered_json::array(), false).dump().size();
  std::size_t length = empty_length;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  std::size_t used = 0;  // names looked at
  bool full = false;
  for (; used < names->first.size() && entries.size() < kManifestEntries; ++used) {
    const std::string& name = names->first[used];
    struct stat st{};
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return std::unexpected(SysError::last());
    }
    nlohmann::ordered_json entry;
    entry["name"] = utf8::decode_lossy(name);
    entry["type"] = type_of(st.st_mode);
    if (S_ISREG(st.st_mode)) entry["size"] = static_cast<std::uint64_t>(st.st_size);
    const std::size_t added = entry.dump().size() + (entries.empty() ? 0 : 1);
    if (length + added > kManifestBytes) {
      full = true;
      break;
    }
    length += added;
    entries.push_back(std::move(entry));
  }
  const bool truncated = full || used < names->first.size() || names->total > names->first.size();
  return manifest_json(std::move(entries), truncated).dump();
}

}  // namespace computer::management::snapshot
