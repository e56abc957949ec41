/*
 * Lists one directory for a browse request. read_entries opens the directory through the scope,
 * reads each entry with readdir and stats it without following links, building FileEntry values;
 * it skips the dot entries, hidden names when asked to, and kinds that do not match. list
 * validates the options, sorts the entries by lowercased name, then exact name, then path, and
 * reverses that order for "name_desc". It hands the sorted vector and a scope text to page, which
 * cuts out the requested page and binds its cursor to this listing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "management/browse.h"
#include "management/browse_page.h"
#include "management/browse_text.h"
#include "scope/beneath.h"
#include "sys_error.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::management::browse {

namespace {

// A "/" is added only when the directory does not already end in one, so "/" and "a" give "/a",
// not "//a"; an empty directory also gives "/a".
std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The mode comes from a status taken without following links, so a link is reported as Symlink and
// never as its target; sockets, FIFOs and devices all count as File.
EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::File;
}

struct Closedir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::expected<std::vector<FileEntry>, std::string> read_entries(const std::string& path, bool include_hidden,
                                                                 const std::optional<std::string>& kind,
                                                                 const scope::Scope& scope) {
  auto opened = scope::open(scope, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, scope::Access::kRead);
  if (!opened) return std::unexpected(opened.error().message());
  // The descriptor leaves its owner because fdopendir takes it over on success; if fdopendir
  // fails, the descriptor is still ours and is closed by hand below.
  const int fd = opened->release();
  std::unique_ptr<DIR, Closedir> dir(::fdopendir(fd));
  if (!dir) {
    SysError error = SysError::last();
    ::close(fd);
    return std::unexpected(error.message());
  }
  const std::string directory = utf8::decode_lossy(path);
  std::vector<FileEntry> entries;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(SysError::last().message());
      break;
    }
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // With hidden names off, any name starting with "." is skipped, for example ".git".
    if (!include_hidden && raw[0] == '.') continue;
    struct stat st{};
    // The status is taken relative to the open directory descriptor, not by the joined path, so it
    // refers to the same directory that readdir is reading.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed since it was read is simply no longer listed.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(SysError::last().message());
    }
    FileEntry file{.name = utf8::decode_lossy(raw), .path = {}, .type = type_of_mode(st.st_mode), .size = {}};
    // The filter compares against type_text, so with kind "file" a symlink, whose text is
    // "symlink", is left out along with directories.
    if (kind && *kind != type_text(file.type)) continue;
    file.path = join(directory, file.name);
    // Only regular files get a size; directories and links leave it empty, and to_json then omits
    // it.
    if (S_ISREG(st.st_mode)) file.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(file));
  }
  return entries;
}

}  // namespace

// Case-insensitive name order with two tie-breaks, so distinct entries never compare equal:
// "Readme" and "readme" share a key, then compare byte-wise ("R" < "r"), and identical names fall
// back to their paths.
bool compare_names(const FileEntry& a, const FileEntry& b) {
  const std::string a_lower = lowercase(a.name);
  const std::string b_lower = lowercase(b.name);
  if (a_lower != b_lower) return a_lower < b_lower;
  if (a.name != b.name) return a.name < b.name;
  return a.path < b.path;
}

std::expected<Page, std::string> list(const std::string& path, const BrowseOptions& options,
                                      bool default_include_hidden, const scope::Scope& scope) {
  if (auto violation = validate(options)) return std::unexpected(std::move(*violation));
  const bool include_hidden = options.include_hidden.value_or(default_include_hidden);
  auto entries = read_entries(path, include_hidden, options.kind, scope);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // Each name is lowercased once, and indices rather than entries are moved by the sort.
  std::vector<std::string> keys;
  keys.reserve(entries->size());
  for (const FileEntry& entry : *entries) keys.push_back(lowercase(entry.name));
  std::vector<std::uint32_t> order_of(entries->size());
  for (std::uint32_t i = 0; i < order_of.size(); ++i) order_of[i] = i;
  const std::vector<FileEntry>& all = *entries;
  // The comparator applies the same three keys as compare_names, using the precomputed lowercase
  // keys.
  std::sort(order_of.begin(), order_of.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (int c = keys[a].compare(keys[b]); c != 0) return c < 0;
    if (int c = all[a].name.compare(all[b].name); c != 0) return c < 0;
    return all[a].path < all[b].path;
  });
  const std::string order = options.sort.value_or("name_asc");
  // Reversing the ascending order flips the tie-breaks too, so name_desc is the exact mirror of
  // name_asc; any other value has already failed validate.
  if (order == "name_desc") std::reverse(order_of.begin(), order_of.end());
  std::vector<FileEntry> sorted;
  sorted.reserve(order_of.size());
  for (std::uint32_t i : order_of) sorted.push_back(std::move((*entries)[i]));

  // The scope text records the effective hidden flag, not the raw option, so an omitted flag and
  // an explicit flag equal to the default give the same cursor scope; is_search false keeps list
  // cursors apart from search cursors.
  const std::string listing = scope_text(utf8::decode_lossy(path), false, order, options.query.value_or(""),
                                       options.kind.value_or(""), include_hidden);
  return page(std::move(sorted), options, listing);
}

}  // namespace computer::management::browse
