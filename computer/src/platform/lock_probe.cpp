#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace computer::platform {

#ifdef __APPLE__

// flock and fcntl locks share one lock list per file on macOS, so a test of
// the whole file with F_GETLK sees a flock held by another description.
int lock_held_elsewhere(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(fd, F_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

#else

// Linux keeps flock and fcntl locks apart and offers no test for a flock, but
// /proc/locks lists every lock as "<n>: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> 0 EOF" (device numbers in hex). Waiters appear as
// "<n>: -> FLOCK ..." and are skipped: they hold nothing.
int lock_held_elsewhere(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return -1;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(status.st_dev), ::minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  if (!locks) {
    errno = ENOTSUP;
    return -1;
  }
  // One line per lock in the whole system; a bound keeps a pathological
  // table from holding the caller for long.
  constexpr int kMaxLines = 1'000'000;
  std::string line;
  for (int n = 0; n < kMaxLines && std::getline(locks, line); ++n) {
    std::istringstream fields(line);
    std::string index, kind, mode, access, pid, file;
    if (!(fields >> index >> kind)) continue;
    if (kind != "FLOCK") continue;  // "->" (a waiter), POSIX, OFDLCK, LEASE
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file == wanted) return 1;
  }
  return 0;
}

#endif

}  // namespace computer::platform
