#include "scope/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files.h"
#include "platform/platform.h"

namespace computer::scope {

namespace {

// The kernel's own limit on symbolic links in one look-up.
constexpr int kMaxLinks = 40;

// Refusals carry no errno; their text is the message the caller reports.
constexpr std::string_view kOutsidePrefix = "outside the allowed folders: ";
constexpr std::string_view kReadOnlyPrefix = "read-only folder: ";

std::unexpected<SysError> last_error() { return std::unexpected(SysError::last()); }

bool within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  return inner == outer || (inner.starts_with(outer) && inner.size() > outer.size() && inner[outer.size()] == '/');
}

// "a/b/c" -> {"a/b", "c"}, "c" -> {".", "c"}.
std::pair<std::string, std::string> split(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {".", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

SysResult<UniqueFd> open_folder(const Folder& folder) {
  for (;;) {
    int fd = ::open(folder.path.c_str(), platform::path_only_flag() | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

// The error of a confined look-up. An escape is EXDEV; a magic link ELOOP,
// except where the caller asked not to follow links and ELOOP is its answer.
SysError look_up_error(const Scope& scope, int error, int flags, platform::BeneathLinks links) {
  if (error == EXDEV) return outside(scope);
  if (error == ELOOP && links == platform::BeneathLinks::kFollow && (flags & O_NOFOLLOW) == 0) {
    return outside(scope);
  }
  return SysError::from_errno(error);
}

// Where the kernel cannot confine a look-up, the relative path is resolved
// lexically and must still lie in its folder.
SysResult<std::string> lexical(const Scope& scope, const Placement& at) {
  std::string absolute = files::resolve(at.folder->path, at.relative);
  if (!within(absolute, at.folder->path)) return std::unexpected(outside(scope));
  return absolute;
}

SysResult<UniqueFd> open_in(const Scope& scope, const Placement& at, int flags, mode_t mode,
                            platform::BeneathLinks links) {
  if (!platform::openat2_available()) {
    auto absolute = lexical(scope, at);
    if (!absolute) return std::unexpected(absolute.error());
    if (links == platform::BeneathLinks::kNone) flags |= O_NOFOLLOW;
    for (;;) {
      int fd = ::open(absolute->c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return UniqueFd(fd);
      if (errno != EINTR) return last_error();
    }
  }
  auto folder = open_folder(*at.folder);
  if (!folder) return std::unexpected(folder.error());
  int fd = platform::open_beneath(folder->get(), at.relative.c_str(), flags, mode, links);
  if (fd < 0) return std::unexpected(look_up_error(scope, errno, flags, links));
  return UniqueFd(fd);
}

// Creates the missing directories of `directory` (relative to the folder),
// each one relative to its parent's descriptor, obtained beneath the folder.
SysResult<void> create_directories_in(const Scope& scope, const Placement& directory) {
  if (!platform::openat2_available()) {
    auto absolute = lexical(scope, directory);
    if (!absolute) return std::unexpected(absolute.error());
    return files::create_directories(*absolute);
  }
  auto folder = open_folder(*directory.folder);
  if (!folder) return std::unexpected(folder.error());
  UniqueFd current;
  std::string prefix;
  std::string_view rest = directory.relative;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    prefix += prefix.empty() ? component : "/" + component;
    const int dir_flags = platform::path_only_flag() | O_DIRECTORY;
    int fd = platform::open_beneath(folder->get(), prefix.c_str(), dir_flags, 0, platform::BeneathLinks::kFollow);
    if (fd < 0 && errno == ENOENT) {
      const int in = current ? current.get() : folder->get();
      if (::mkdirat(in, component.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
      fd = platform::open_beneath(folder->get(), prefix.c_str(), dir_flags, 0, platform::BeneathLinks::kFollow);
    }
    if (fd < 0) return std::unexpected(look_up_error(scope, errno, dir_flags, platform::BeneathLinks::kFollow));
    current.reset(fd);
  }
  return {};
}

SysResult<Parent> parent_in(const Scope& scope, const Placement& at, Access access, bool create_missing,
                            platform::BeneathLinks links) {
  auto [directory, name] = split(at.relative);
  if (name.empty() || name == "." || name == "..") return std::unexpected(SysError::from_errno(EISDIR));
  // A directory written in is opened for reading, so that it can be flushed.
  const int flags = (access == Access::kWrite ? O_RDONLY : platform::path_only_flag()) | O_DIRECTORY;
  Placement holder{at.folder, directory};
  auto opened = open_in(scope, holder, flags, 0, links);
  if (!opened && create_missing && opened.error().kind() == ErrorKind::NotFound) {
    if (auto made = create_directories_in(scope, holder); !made) return std::unexpected(made.error());
    opened = open_in(scope, holder, flags, 0, links);
  }
  if (!opened) return std::unexpected(opened.error());
  return Parent{std::move(*opened), std::move(name)};
}

// Refusals that mean the directory cannot take a replacement while the file
// itself may still be writable (as files::write_whole_file treats them).
bool refused(const SysError& error) { return error.os_code() == EACCES || error.os_code() == EPERM; }

SysResult<void> write_in_place(int fd, std::string_view contents) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return last_error();
  }
  return files::write_all(fd, contents);
}

}  // namespace

const Scope& unconfined() {
  static const Scope none;
  return none;
}

SysError outside(const Scope& scope) {
  return SysError::custom(ErrorKind::PermissionDenied, std::string(kOutsidePrefix) + scope.describe());
}

SysError read_only(const Folder& folder) {
  return SysError::custom(ErrorKind::PermissionDenied, std::string(kReadOnlyPrefix) + folder.path);
}

bool is_refusal(const SysError& error) {
  if (error.os_code() != 0 || error.kind() != ErrorKind::PermissionDenied) return false;
  const std::string text = error.message();
  return text.starts_with(kOutsidePrefix) || text.starts_with(kReadOnlyPrefix);
}

SysResult<Placement> place(const Scope& scope, std::string_view absolute, Access access) {
  // Folders never nest (scope files are checked), so at most one holds the path.
  for (const Folder& folder : scope.folders()) {
    if (!within(absolute, folder.path)) continue;
    if (access == Access::kWrite && folder.read_only) return std::unexpected(read_only(folder));
    std::string_view rest = absolute.substr(folder.path == "/" ? 1 : folder.path.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return Placement{&folder, rest.empty() ? std::string(".") : std::string(rest)};
  }
  return std::unexpected(outside(scope));
}

SysResult<void> check(const Scope& scope, std::string_view absolute, Access access) {
  if (!scope.confined()) return {};
  auto placed = place(scope, absolute, access);
  if (!placed) return std::unexpected(placed.error());
  return {};
}

SysResult<UniqueFd> open(const Scope& scope, const std::string& absolute, int flags, Access access, mode_t mode,
                         platform::BeneathLinks links) {
  if (!scope.confined()) {
    for (;;) {
      int fd = ::open(absolute.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return UniqueFd(fd);
      if (errno != EINTR) return last_error();
    }
  }
  auto placed = place(scope, absolute, access);
  if (!placed) return std::unexpected(placed.error());
  return open_in(scope, *placed, flags, mode, links);
}

SysResult<UniqueFd> open_regular(const Scope& scope, const std::string& absolute, int flags, Access access) {
  if (!scope.confined()) return files::open_regular_file(absolute, flags);
  auto file = open(scope, absolute, flags | O_NONBLOCK, access);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(SysError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SysError::custom(ErrorKind::InvalidInput, "not a regular file"));
  return file;
}

SysResult<struct stat> status(const Scope& scope, const std::string& absolute, bool follow) {
  struct stat result{};
  if (!scope.confined()) {
    int done = follow ? ::stat(absolute.c_str(), &result) : ::lstat(absolute.c_str(), &result);
    if (done != 0) return last_error();
    return result;
  }
  const int flags = platform::path_only_flag() | (follow ? 0 : O_NOFOLLOW);
  auto fd = open(scope, absolute, flags, Access::kRead);
  if (!fd) return std::unexpected(fd.error());
  if (::fstat(fd->get(), &result) != 0) return last_error();
  return result;
}

SysResult<Parent> parent(const Scope& scope, const std::string& absolute, Access access, bool create_missing,
                         platform::BeneathLinks links) {
  auto placed = place(scope, absolute, access);
  if (!placed) return std::unexpected(placed.error());
  return parent_in(scope, *placed, access, create_missing, links);
}

SysResult<void> write_file(const Scope& scope, const std::string& absolute, std::string_view contents,
                           bool create_parents) {
  auto placed = place(scope, absolute, Access::kWrite);
  if (!placed) return std::unexpected(placed.error());
  Placement at = std::move(*placed);
  for (int links = 0; links <= kMaxLinks; ++links) {
    auto held = parent_in(scope, at, Access::kWrite, create_parents, platform::BeneathLinks::kFollow);
    if (!held) return std::unexpected(held.error());
    const int directory = held->directory.get();
    const std::string& name = held->name;

    struct stat entry{};
    if (::fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
      // A link is followed as open(2) would, but its target is placed again:
      // an absolute one must lie in a writable allowed folder, a relative
      // one is looked up beneath the same folder from the link's directory.
      char target[PATH_MAX];
      ssize_t length = ::readlinkat(directory, name.c_str(), target, sizeof target);
      if (length < 0) return last_error();
      if (static_cast<std::size_t>(length) == sizeof target) return std::unexpected(SysError::from_errno(ENAMETOOLONG));
      std::string next(target, static_cast<std::size_t>(length));
      if (!next.empty() && next.front() == '/') {
        auto again = place(scope, files::resolve("/", next), Access::kWrite);
        if (!again) return std::unexpected(again.error());
        at = std::move(*again);
      } else {
        std::string holder = split(at.relative).first;
        at.relative = holder == "." ? next : holder + "/" + next;
      }
      continue;
    }

    // Opened as the unconfined write opens it, so that a directory, a FIFO
    // or a file without write permission fail the same way; O_NOFOLLOW
    // refuses a link swapped in since the look above.
    int fd;
    while ((fd = ::openat(directory, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    if (fd < 0 && errno == ELOOP) continue;
    if (fd < 0 && errno != ENOENT) return last_error();
    UniqueFd current(fd);
    struct stat old{};
    if (current) {
      if (::fstat(current.get(), &old) != 0) return last_error();
      if (!S_ISREG(old.st_mode)) {
        return std::unexpected(SysError::custom(ErrorKind::InvalidInput, "not a regular file"));
      }
      // Every name of a hard-linked file keeps seeing the new content.
      if (old.st_nlink > 1) return write_in_place(current.get(), contents);
    }
    auto replaced = files::replace_at(directory, name, current ? &old : nullptr, contents);
    if (!replaced && current && refused(replaced.error())) return write_in_place(current.get(), contents);
    return replaced;
  }
  return std::unexpected(SysError::from_errno(ELOOP));
}

SysResult<void> remove_file(const Scope& scope, const std::string& absolute) {
  auto held = parent(scope, absolute, Access::kWrite, false);
  if (!held) return std::unexpected(held.error());
  if (::unlinkat(held->directory.get(), held->name.c_str(), 0) != 0) return last_error();
  return {};
}

SysResult<void> make_directory(const Scope& scope, const std::string& absolute, mode_t mode) {
  auto held = parent(scope, absolute, Access::kWrite, false);
  if (!held) return std::unexpected(held.error());
  if (::mkdirat(held->directory.get(), held->name.c_str(), mode) != 0) return last_error();
  return {};
}

}  // namespace computer::scope
