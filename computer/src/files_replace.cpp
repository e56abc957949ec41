// Writing a user's file: the new content goes to a temporary beside the real
// file, is flushed, and is renamed over it, so a failure at any step (a full
// disk, an I/O error) leaves the old file whole. Symbolic links are followed
// to the file they end at, and stay links.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files.h"
#include "platform/platform.h"
#include "tools/random.h"

namespace computer::files {
namespace {

// The kernel's own limit on symbolic links in one lookup.
constexpr int kMaxLinks = 40;

std::unexpected<SysError> last_error() { return std::unexpected(SysError::last()); }

// Where a name leads once its symbolic links are followed: the directory that
// holds the final entry, open, the entry's name there, and what it is, if
// anything has that name yet.
struct Location {
  UniqueFd directory;
  std::string name;
  bool exists = false;
  struct stat entry{};
};

// "a/b/c" -> {"a/b", "c"}, "c" -> {".", "c"}, "/c" -> {"/", "c"}.
std::pair<std::string, std::string> split(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

SysResult<UniqueFd> open_directory(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

// Follows the symbolic links at the end of `path`, as open(2) would. A
// relative link is joined to the path of the directory holding it without
// normalising, so that its ".." components are resolved by the system from
// the real directory.
SysResult<Location> locate(std::string path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    auto [parent, name] = split(path);
    // A path ending in "/", "." or ".." names a directory, never a file to create.
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(SysError::from_errno(EISDIR));
    }
    auto directory = open_directory(parent);
    if (!directory) return std::unexpected(directory.error());
    Location at{std::move(*directory), name};
    if (::fstatat(at.directory.get(), name.c_str(), &at.entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return at;
      return last_error();
    }
    if (!S_ISLNK(at.entry.st_mode)) {
      at.exists = true;
      return at;
    }
    char target[PATH_MAX];
    ssize_t length = ::readlinkat(at.directory.get(), name.c_str(), target, sizeof target);
    if (length < 0) return last_error();
    if (static_cast<std::size_t>(length) == sizeof target) {
      return std::unexpected(SysError::from_errno(ENAMETOOLONG));
    }
    std::string next(target, static_cast<std::size_t>(length));
    path = !next.empty() && next.front() == '/' ? next : parent + "/" + next;
  }
  return std::unexpected(SysError::from_errno(ELOOP));
}

// Refusals that mean the directory cannot take a replacement (no read or
// write permission on it, a sticky directory) while the file itself may
// still be writable.
bool refused(int os_code) { return os_code == EACCES || os_code == EPERM; }

SysResult<void> write_in_place(int fd, std::string_view contents) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return last_error();
  }
  return write_all(fd, contents);
}

// The way a file was written before replacements: open, truncate, write.
SysResult<void> create_in_place(const std::string& path, std::string_view contents) {
  auto fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  return write_all(fd->get(), contents);
}

// Gives the replacement the old file's owner and group where this process
// may: root can give a file away, others can still pass it to one of their
// own groups. A failure keeps this process's own.
void keep_owner(int fd, const struct stat& old) {
  struct stat now{};
  if (::fstat(fd, &now) != 0) return;
  if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return;
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  if (now.st_gid != old.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// Removes the temporary unless it was renamed into place.
class TemporaryName {
 public:
  TemporaryName(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!published_) ::unlinkat(directory_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  void published() { published_ = true; }

 private:
  int directory_;
  std::string name_;
  bool published_ = false;
};

}  // namespace

SysResult<void> replace_at(int directory, const std::string& name, const struct stat* old,
                           std::string_view contents) {
  std::string created = ".tavik-link-" + tools::random::uuid_v4() + ".tmp";
  // A new file is created 0666 before the umask (and default ACLs), as an
  // ordinary create would make it; a replacement starts private and takes
  // the old file's bits before it gets any data.
  const mode_t mode = old != nullptr ? 0600 : 0666;
  int fd;
  while ((fd = ::openat(directory, created.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)) < 0) {
    if (errno != EINTR) return last_error();
  }
  UniqueFd file(fd);
  TemporaryName temporary(directory, std::move(created));

  if (old != nullptr) {
    keep_owner(file.get(), *old);
    // After the owner: a change of owner clears the set-user-ID bits.
    while (::fchmod(file.get(), old->st_mode & 07777) != 0) {
      if (errno != EINTR) return last_error();
    }
  }
  if (auto written = write_all(file.get(), contents); !written) return written;
  // The data is on disk before the name points at it: a crash leaves the old
  // file or the complete new one.
  if (platform::full_flush(file.get()) != 0) return last_error();
  while (::renameat(directory, temporary.name().c_str(), directory, name.c_str()) != 0) {
    if (errno != EINTR) return last_error();
  }
  temporary.published();
  if (platform::flush_directory(directory) != 0) return last_error();
  return {};
}

namespace {
SysResult<void> replace(int directory, const std::string& name, const struct stat* old,
                        std::string_view contents) {
  return replace_at(directory, name, old, contents);
}
}  // namespace

SysResult<void> write_whole_file(const std::string& path, std::string_view contents) {
  // A new file can appear between the look-up and the replacement; a few
  // rounds settle it, and a file that keeps coming and going is written the
  // old way.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Opening the file for writing, as the in-place write did, keeps its
    // errors for what cannot be written: a directory, a FIFO, a device, a
    // file without write permission.
    auto current = open_regular_file(path, O_WRONLY);
    if (!current && current.error().os_code() != ENOENT) return std::unexpected(current.error());
    struct stat old{};
    if (current && ::fstat(current->get(), &old) != 0) return last_error();

    // A rename would give one name of a hard-linked file its own copy and
    // leave the others with the old content; such a file is written in
    // place, as before, once its new content is complete in memory.
    if (current && old.st_nlink > 1) return write_in_place(current->get(), contents);

    auto location = locate(path);
    if (!location) {
      // A directory this process may write in but not read cannot be
      // flushed or searched by descriptor; the file is written in place.
      if (refused(location.error().os_code())) {
        return current ? write_in_place(current->get(), contents) : create_in_place(path, contents);
      }
      return std::unexpected(location.error());
    }

    if (current) {
      // The name now leads elsewhere than the file opened: someone moved it
      // meanwhile; the open file is the one asked for.
      if (!location->exists || location->entry.st_dev != old.st_dev ||
          location->entry.st_ino != old.st_ino) {
        return write_in_place(current->get(), contents);
      }
    } else if (location->exists) {
      continue;  // created meanwhile: open it as an existing file
    }

    auto replaced = replace(location->directory.get(), location->name, current ? &old : nullptr,
                            contents);
    if (!replaced && refused(replaced.error().os_code())) {
      return current ? write_in_place(current->get(), contents) : create_in_place(path, contents);
    }
    return replaced;
  }
  return create_in_place(path, contents);
}

}  // namespace computer::files
