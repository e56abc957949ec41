#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "management/browse.h"
#include "management/browse_page.h"
#include "management/browse_text.h"
#include "sys_error.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::management::browse {

namespace {

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::File;
}

struct Closedir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::expected<std::vector<FileEntry>, std::string> read_entries(const std::string& path, bool include_hidden,
                                                                 const std::optional<std::string>& kind) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return std::unexpected(SysError::last().message());
  std::unique_ptr<DIR, Closedir> dir(::fdopendir(fd));
  if (!dir) {
    SysError error = SysError::last();
    ::close(fd);
    return std::unexpected(error.message());
  }
  const std::string directory = utf8::decode_lossy(path);
  std::vector<FileEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(SysError::last().message());
      break;
    }
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    if (!include_hidden && raw[0] == '.') continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed since it was read is simply no longer listed.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(SysError::last().message());
    }
    FileEntry file{.name = utf8::decode_lossy(raw), .path = {}, .type = type_of_mode(st.st_mode), .size = {}};
    if (kind && *kind != type_text(file.type)) continue;
    file.path = join(directory, file.name);
    if (S_ISREG(st.st_mode)) file.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(file));
  }
  return entries;
}

}  // namespace

bool compare_names(const FileEntry& a, const FileEntry& b) {
  const std::string a_lower = lowercase(a.name);
  const std::string b_lower = lowercase(b.name);
  if (a_lower != b_lower) return a_lower < b_lower;
  if (a.name != b.name) return a.name < b.name;
  return a.path < b.path;
}

std::expected<Page, std::string> list(const std::string& path, const BrowseOptions& options,
                                      bool default_include_hidden) {
  if (auto violation = validate(options)) return std::unexpected(std::move(*violation));
  const bool include_hidden = options.include_hidden.value_or(default_include_hidden);
  auto entries = read_entries(path, include_hidden, options.kind);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // Each name is lowercased once, not once per comparison.
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries->size());
  for (FileEntry& entry : *entries) keyed.emplace_back(lowercase(entry.name), std::move(entry));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.name != b.second.name) return a.second.name < b.second.name;
    return a.second.path < b.second.path;
  });
  const std::string order = options.sort.value_or("name_asc");
  if (order == "name_desc") std::reverse(keyed.begin(), keyed.end());
  std::vector<FileEntry> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));

  const std::string scope = scope_text(utf8::decode_lossy(path), false, order, options.query.value_or(""),
                                       options.kind.value_or(""), include_hidden);
  return page(std::move(sorted), options, scope);
}

}  // namespace computer::management::browse
