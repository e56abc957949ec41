/*
 * Opens files confined beneath a directory through openat2 on Linux builds whose headers define
 * it, and fails with ENOSYS elsewhere.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>

namespace computer::platform {

#if defined(__linux__) && defined(SYS_openat2)

int open_beneath(int directory, const char* path, int flags, mode_t mode, BeneathLinks links) {
  struct open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // Magic links are refused in both modes; kNone adds a ban on every symbolic link.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == BeneathLinks::kNone) how.resolve |= RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the look-up; the kernel asks for a retry.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

bool openat2_available() {
  static const bool available = [] {
    // Any failure, ENOSYS included, counts as unavailable; the static keeps this first answer for
    // the life of the process.
    int fd = open_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0, BeneathLinks::kFollow);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

#else

// Without openat2 every call fails and never falls back to a plain openat.
int open_beneath(int, const char*, int, mode_t, BeneathLinks) {
  errno = ENOSYS;
  return -1;
}

bool openat2_available() { return false; }

#endif

}  // namespace computer::platform

namespace computer::platform {

#ifdef O_PATH
int path_only_flag() { return O_PATH; }
#else
int path_only_flag() { return O_RDONLY; }
#endif

}  // namespace computer::platform
