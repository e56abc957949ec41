/*
 * Enforces ownership and permission rules on the home directory and on the files read from it.
 * check is the common test on a stat result. prepare_directory creates a missing directory, or
 * applies check to an existing one, and then makes it 0700. open_file opens without following a
 * final symbolic link, refuses anything but a regular file, and checks the opened descriptor's
 * status. read_file builds on open_file and caps the size. Refusals are PermissionDenied with one
 * line naming the path; other failures keep the system's errno.
 */
#include "home_trust.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files.h"

namespace computer::home_trust {

namespace {

SysError refused(const std::string& text) { return SysError::custom(ErrorKind::PermissionDenied, text); }

// The primary group of the effective user, from the user database; the
// effective group when the user has no entry.
gid_t primary_group() {
  // A buffer too small for the entry makes getpwuid_r fail, and the effective group is used
  // instead.
  std::vector<char> buffer(16 * 1024);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_gid;
  }
  return ::getegid();
}

SysResult<UniqueFd> open_no_follow(const std::string& path, int flags) {
  for (;;) {
    // O_NOFOLLOW refuses only a link in the last component, failing with ELOOP, which is reported
    // as a refusal; 0600 applies only with O_CREAT.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    if (errno == ELOOP) {
      return std::unexpected(refused(path + " is a symbolic link; the Computer follows no links in its home"));
    }
    return std::unexpected(SysError::last());
  }
}

}  // namespace

SysResult<void> check(const struct stat& status, const std::string& path) {
  const uid_t user = ::geteuid();
  if (status.st_uid != user) {
    return std::unexpected(refused(path + " belongs to uid " + std::to_string(status.st_uid) +
                                   ", not to the user running the Computer (uid " + std::to_string(user) +
                                   "); give it to that user or choose another home"));
  }
  const bool others_write = (status.st_mode & S_IWOTH) != 0;
  const bool group_write = (status.st_mode & S_IWGRP) != 0 && status.st_gid != primary_group();
  if (others_write || group_write) {
    // Mode 0775 passes when the group is the user's primary group; with another group it asks for
    // "g-w", 0777 asks for "go-w", and 0757 asks for "o-w".
    std::string fix = group_write ? (others_write ? "go-w" : "g-w") : "o-w";
    return std::unexpected(
        refused(path + " is writable by other users; make it private with: chmod " + fix + " " + path));
  }
  return {};
}

SysResult<void> prepare_directory(const std::string& path) {
  struct stat status{};
  // stat follows a symbolic link here, so the checks apply to the directory the link leads to.
  if (::stat(path.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) return std::unexpected(SysError::from_errno(EEXIST));
    // A directory that was not private is refused, not repaired: whatever
    // another user planted in it meanwhile would still be read.
    if (auto trusted = check(status, path); !trusted) return trusted;
  } else {
    if (errno != ENOENT) return std::unexpected(SysError::last());
    if (auto made = files::create_directories(path); !made) return made;
    // A zeroed mode forces the chmod below, since create_directories leaves 0777 less the umask.
    status.st_mode = 0;
  }
  // chmod runs only when the bits differ, so 0755 becomes 0700 and a directory already at 0700 is
  // left alone.
  if ((status.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(SysError::last());
  }
  return {};
}

SysResult<UniqueFd> open_file(const std::string& path, int flags) {
  auto fd = open_no_follow(path, flags);
  if (!fd) return fd;
  struct stat status{};
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(SysError::last());
  if (S_ISDIR(status.st_mode)) return std::unexpected(SysError::from_errno(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(refused(path + " is not a regular file"));
  // Checking the descriptor's own status tests the very file that will be read, not whatever the
  // name points at later.
  if (auto trusted = check(status, path); !trusted) return std::unexpected(trusted.error());
  return fd;
}

SysResult<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string data;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last());
    }
    if (n == 0) return data;
    // The limit is tested before appending, so data never exceeds max_bytes: with a limit of 100,
    // a 100-byte file is read and a 101-byte file is refused.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(SysError::custom(
          ErrorKind::InvalidData, path + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace computer::home_trust
