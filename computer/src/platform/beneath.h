// Opens confined to a directory: the kernel resolves the whole path and
// refuses any step that would leave the directory it started from.
#pragma once

#include <sys/types.h>

namespace computer::platform {

// Whether this kernel confines a look-up to a directory (openat2 with
// RESOLVE_BENEATH on Linux 5.6 and later). Asked once, then remembered.
bool openat2_available();

enum class BeneathLinks {
  kFollow,  // symbolic links are followed as long as they stay beneath
  kNone,    // any symbolic link on the way, or as the final name, is refused (ELOOP)
};

// openat(directory, path, flags | O_CLOEXEC, mode), except that ".." above
// `directory`, an absolute path, an absolute symbolic link and one that
// climbs out fail with EXDEV, and /proc's magic links fail with ELOOP; a
// final link is not followed when `flags` holds O_NOFOLLOW. Retries while
// interrupted. Returns the descriptor, or -1 with errno set (ENOSYS where the
// kernel cannot confine a look-up).
int open_beneath(int directory, const char* path, int flags, mode_t mode, BeneathLinks links);

}  // namespace computer::platform

namespace computer::platform {

// The open flag for a descriptor that only names a file, for *at() calls and
// fstat, without the permission to read it (O_PATH on Linux; O_RDONLY where
// the system has no such flag).
int path_only_flag();

}  // namespace computer::platform
