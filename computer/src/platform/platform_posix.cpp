#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace computer::platform {

int full_flush(int fd) {
#ifdef __APPLE__
  // fsync on macOS only reaches the drive's cache; F_FULLFSYNC reaches the
  // medium. Some file systems do not support it, so fall back to fsync.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno != EINTR) break;
  }
#endif
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// fsync on both systems. On macOS it commits the directory's entries to the
// file system's journal; F_FULLFSYNC would also drain the drive's cache, but
// some file systems refuse it on a directory, and the file behind a new name
// has had its full flush already: a crash can lose the rename, never expose a
// partly written file.
int flush_directory(int directory_fd) {
  for (;;) {
    if (::fsync(directory_fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int flush_files(const int* fds, std::size_t count) {
  if (count == 0) return 0;
  if (count == 1) return full_flush(fds[0]);
#ifdef __linux__
  // syncfs writes back and waits for everything dirty on the file system of
  // the descriptor, and reports write-back errors since Linux 5.8.
  for (;;) {
    if (::syncfs(fds[0]) == 0) return 0;
    if (errno != EINTR) return -1;
  }
#else
  // fsync sends each file to the drive; one F_FULLFSYNC then drains the
  // drive's cache for all of them.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    for (;;) {
      if (::fsync(fds[i]) == 0) break;
      if (errno != EINTR) return -1;
    }
  }
  return full_flush(fds[count - 1]);
#endif
}

}  // namespace computer::platform

#include <stdio.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace computer::platform {

int rename_no_replace(const char* from, const char* to) {
#ifdef __APPLE__
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
#else
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // The file system cannot rename without replacing: a hard link fails just
  // the same when the target exists, and the source name is then dropped.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace computer::platform

namespace computer::platform {

int pipe_cloexec(int fds[2]) {
#ifdef __APPLE__
  // macOS has no pipe2: the flag is set right after creation.
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = saved;
      return -1;
    }
  }
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

}  // namespace computer::platform
