#include "safe_file/unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/platform.h"
#include "safe_file/comparison.h"
#include "tools/random.h"

namespace computer::safe_file::unix {
namespace {

ToolError symlink_refused() {
  return ToolError::make(tools::codes::kEloop, "symlinks are not followed");
}

ToolError error_of(int os_code) {
  if (os_code == ELOOP) return symlink_refused();
  return ToolError::from(SysError::from_errno(os_code));
}

bool is_symlink(int directory, const std::string& name) {
  struct stat status{};
  return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// The components of an absolute path in order. Empty components (repeated
// slashes) and "." are dropped, as in the lexical normal form of a path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// A temporary name in the target's directory, removed when this goes out of
// scope: after a rename the name is already gone and the removal fails
// harmlessly; after a link it drops the second name; after a failure it
// deletes the partial file. The directory must outlive this object.
class Temporary {
 public:
  Temporary(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    while (::unlinkat(directory_, name_.c_str(), 0) != 0 && errno == EINTR) {
    }
  }

  const std::string& name() const { return name_; }

 private:
  int directory_;
  std::string name_;
};

std::string temporary_name() { return ".computer-" + tools::random::uuid_v4() + ".tmp"; }

// Refuses a final name that is a symbolic link. A one-byte readlinkat
// succeeds only on a link; ENOENT (no such name) and EINVAL (not a link)
// let the write go on.
ToolResult<void> refuse_symlink(int directory, const std::string& name) {
  char byte;
  for (;;) {
    if (::readlinkat(directory, name.c_str(), &byte, 1) >= 0) {
      return std::unexpected(symlink_refused());
    }
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == EINVAL) return {};
    return std::unexpected(os_error());
  }
}

ToolResult<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ToolResult<void> flush(int fd) {
  if (platform::full_flush(fd) != 0) return std::unexpected(os_error());
  return {};
}

ToolResult<void> set_permissions(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return std::unexpected(os_error());
  }
  return {};
}

// Puts the finished temporary under the target's name. A link fails with
// EEXIST when anything has the name; a rename replaces it atomically.
ToolResult<void> publish(int directory, const std::string& temporary, const std::string& name,
                         bool create_only) {
  for (;;) {
    int done = create_only
                   ? ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0)
                   : ::renameat(directory, temporary.c_str(), directory, name.c_str());
    if (done == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

}  // namespace

ToolResult<std::string> name(std::string_view component) {
  if (component.find('\0') != std::string_view::npos) {
    return std::unexpected(ToolError::failed("path contains NUL"));
  }
  return std::string(component);
}

ToolResult<UniqueFd> open(int directory, const std::string& name, int flags) {
  for (;;) {
    int fd = ::openat(directory, name.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    int error = errno;
    if (error == EINTR) continue;
    // Asked for a directory without following, Linux reports a symbolic link
    // as ENOTDIR where macOS says ELOOP; both are the same refusal.
    if (error == ENOTDIR && (flags & O_NOFOLLOW) != 0 && is_symlink(directory, name)) {
      error = ELOOP;
    }
    return std::unexpected(error_of(error));
  }
}

ToolError os_error() { return error_of(errno); }

ToolResult<Parent> parent(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return std::unexpected(ToolError::failed("resolved path must be absolute"));
  }
  std::vector<std::string_view> parts = components(absolute_path);
  if (parts.empty() || parts.back() == "..") {
    return std::unexpected(ToolError::make(tools::codes::kEisdir, "path has no file name"));
  }

  auto directory = open(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  if (!directory) return std::unexpected(directory.error());
  std::string_view last = parts.back();
  parts.pop_back();
  for (std::string_view part : parts) {
    auto component = name(part);
    if (!component) return std::unexpected(component.error());
    auto next = open(directory->get(), *component, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    *directory = std::move(*next);
  }

  auto final_name = name(last);
  if (!final_name) return std::unexpected(final_name.error());
  return Parent{std::move(*directory), std::move(*final_name)};
}

ToolResult<UniqueFd> open_read(std::string_view absolute_path) {
  auto target = parent(absolute_path);
  if (!target) return std::unexpected(target.error());
  // Non-blocking, so that a FIFO or a device never holds the caller.
  return open(target->directory.get(), target->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

ToolResult<void> write_atomic(std::string_view absolute_path, std::string_view contents,
                              bool create_only, std::optional<std::string_view> expected,
                              std::uint64_t max_bytes) {
  auto target = parent(absolute_path);
  if (!target) return std::unexpected(target.error());
  return write_atomic_in(target->directory.get(), target->name, contents, create_only, expected, max_bytes);
}

ToolResult<void> write_atomic_in(int directory, const std::string& name, std::string_view contents,
                                 bool create_only, std::optional<std::string_view> expected,
                                 std::uint64_t max_bytes) {
  // A link with create_only is refused by linkat itself (EEXIST).
  if (!create_only) {
    if (auto refused = refuse_symlink(directory, name); !refused) return refused;
  }

  // The temporary owns its name only once this open has created it.
  std::string created = temporary_name();
  auto file = open(directory, created, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!file) return std::unexpected(file.error());
  Temporary temporary(directory, std::move(created));

  // The data reaches stable storage before the name can point at it, so a
  // crash leaves either the old file or the complete new one.
  if (auto written = write_all(file->get(), contents); !written) return written;
  if (auto flushed = flush(file->get()); !flushed) return flushed;

  if (expected) {
    auto current = open(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!current) return std::unexpected(current.error());
    auto mode = comparison::compare(current->get(), *expected, max_bytes);
    if (!mode) return std::unexpected(mode.error());
    // A conditional replace edits the file, so it keeps the permissions the
    // file had; a plain replace leaves the private creation mode.
    if (auto kept = set_permissions(file->get(), *mode & 0777); !kept) return kept;
    if (auto flushed = flush(file->get()); !flushed) return flushed;
  }

  return publish(directory, temporary.name(), name, create_only);
}

}  // namespace computer::safe_file::unix
