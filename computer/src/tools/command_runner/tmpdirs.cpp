#include "tools/command_runner/tmpdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "home_trust.h"
#include "log_line.h"
#include "unique_fd.h"

namespace computer::tools::command_runner::tmpdirs {

namespace {

// Nesting followed when removing; deeper entries are left (and logged). One
// descriptor is open per level.
constexpr int kMaxDepth = 128;
// Names read from a directory before removing them, so that a directory
// with very many entries is emptied in bounded passes.
constexpr std::size_t kBatch = 4096;

std::string parent_of(const std::string& directory) { return directory + "/tmp"; }

int open_directory_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool remove_entry(int parent, const char* name, int depth);

// Empties the open directory `fd` (which this takes over). Whether all went.
bool remove_contents(int fd, int depth) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool all = true;
  for (;;) {
    std::vector<std::string> names;
    errno = 0;
    while (names.size() < kBatch) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (names.empty()) break;
    std::size_t removed = 0;
    for (const std::string& name : names) {
      if (remove_entry(::dirfd(dir), name.c_str(), depth)) {
        ++removed;
      } else {
        all = false;
      }
    }
    // A pass that removed nothing would see the same names again.
    if (removed == 0) break;
    ::rewinddir(dir);
  }
  ::closedir(dir);
  return all;
}

// Removes the entry `name` of the open directory `parent`; a directory (not
// a link to one) is emptied first.
bool remove_entry(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR for a directory, macOS EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) return false;
  int fd = open_directory_at(parent, name);
  if (fd < 0) return errno == ENOENT;
  bool emptied = remove_contents(fd, depth + 1);
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return emptied;
  return false;
}

}  // namespace

std::string path(const std::string& directory, const std::string& id) { return parent_of(directory) + "/" + id; }

ToolResult<std::string> create(const std::string& directory, const std::string& id) {
  if (auto made = home_trust::prepare_directory(parent_of(directory)); !made) {
    return std::unexpected(ToolError::from(made.error()));
  }
  std::string made = path(directory, id);
  if (::mkdir(made.c_str(), 0700) != 0) return std::unexpected(ToolError::for_path(SysError::last(), made));
  return made;
}

void remove(const std::string& directory, const std::string& id) {
  int parent = open_directory_at(AT_FDCWD, parent_of(directory).c_str());
  if (parent < 0) {
    if (errno != ENOENT) log_line("computer could not remove the temporary directory of command " + id + ": " +
                                  SysError::last().message());
    return;
  }
  UniqueFd held(parent);
  if (!remove_entry(held.get(), id.c_str(), 0)) {
    log_line("computer could not remove all of the temporary directory of command " + id);
  }
}

void remove_all(const std::string& directory) {
  int parent = open_directory_at(AT_FDCWD, parent_of(directory).c_str());
  if (parent < 0) {
    if (errno != ENOENT) log_line("computer could not remove old temporary directories: " + SysError::last().message());
    return;
  }
  if (!remove_contents(parent, 0)) log_line("computer could not remove all old temporary directories");
}

}  // namespace computer::tools::command_runner::tmpdirs
