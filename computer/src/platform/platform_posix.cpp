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

}  // namespace computer::platform
