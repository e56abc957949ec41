#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>

namespace computer::platform {
namespace {

// seconds * 10^9 + nanoseconds, or nothing when it overflows.
std::optional<std::int64_t> nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, nanos, &total)) return std::nullopt;
  return total;
}

void fill_from_stat(const struct stat& plain, FileStatus* status) {
  status->device = static_cast<std::uint64_t>(plain.st_dev);
  status->inode = static_cast<std::uint64_t>(plain.st_ino);
  status->mode = static_cast<unsigned>(plain.st_mode);
  status->size = static_cast<std::uint64_t>(plain.st_size);
  status->birth_ns.reset();
}

}  // namespace

int file_status(const char* path, FileStatus* status) { return file_status_at(AT_FDCWD, path, status); }

int file_status_at(int directory, const char* path, FileStatus* status) {
#ifdef __APPLE__
  struct stat plain{};
  if (::fstatat(directory, path, &plain, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fill_from_stat(plain, status);
  status->birth_ns =
      nanoseconds(plain.st_birthtimespec.tv_sec, plain.st_birthtimespec.tv_nsec);
  return 0;
#else
  struct statx extended{};
  if (::statx(directory, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_BTIME, &extended) == 0) {
    status->device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    status->inode = extended.stx_ino;
    status->mode = extended.stx_mode;
    status->size = extended.stx_size;
    // The file system sets STATX_BTIME in the mask only when it recorded a
    // creation time; without it the field holds nothing meaningful.
    status->birth_ns.reset();
    if ((extended.stx_mask & STATX_BTIME) != 0) {
      status->birth_ns = nanoseconds(extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec);
    }
    return 0;
  }
  // Kernels before 4.11, and some sandboxes' system-call filters, refuse
  // statx itself; lstat still gives everything except the creation time.
  if (errno != ENOSYS && errno != EPERM) return -1;
  struct stat plain{};
  if (::fstatat(directory, path, &plain, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fill_from_stat(plain, status);
  return 0;
#endif
}

}  // namespace computer::platform
