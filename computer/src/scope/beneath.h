// File access confined to the allowed folders of a scope.
//
// A path is first placed lexically in its folder (outside: refused), then
// every look-up runs from a descriptor of that folder with the kernel's
// confinement (openat2 RESOLVE_BENEATH), so "..", an absolute symbolic link,
// one that climbs out, and a directory swapped for a link in mid-operation
// all fail instead of reaching outside. The final name is then opened,
// created, renamed or removed relative to its directory's descriptor.
// Where the kernel cannot confine a look-up (best effort), only the lexical
// placement applies.
//
// Paths given here are absolute and lexically resolved (files::resolve).
// Refusals are SysErrors of kind PermissionDenied whose text is the whole
// message; is_refusal tells them from the system's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "scope/scope.h"
#include "sys_error.h"
#include "unique_fd.h"

namespace computer::scope {

// A scope with no folders, for callers without one.
const Scope& unconfined();

// "outside the allowed folders: /home/ana/src, /home/ana/notes (read-only)"
SysError outside(const Scope& scope);
// "read-only folder: /home/ana/notes"
SysError read_only(const Folder& folder);
// Whether `error` is one of the two refusals above.
bool is_refusal(const SysError& error);

enum class Access { kRead, kWrite };

// Where a path lies: its allowed folder and the rest below it ("." for the
// folder itself).
struct Placement {
  const Folder* folder = nullptr;
  std::string relative;
};

// REQUIRES: scope.confined(). Places `absolute` lexically; outside every
// folder, or (for kWrite) in a read-only one, is a refusal.
SysResult<Placement> place(const Scope& scope, std::string_view absolute, Access access);

// Checks `absolute` without touching the disk: unconfined scopes accept all.
SysResult<void> check(const Scope& scope, std::string_view absolute, Access access);

// open(absolute, flags | O_CLOEXEC, mode); under a scope resolved beneath
// the path's folder. With BeneathLinks::kNone a symbolic link anywhere on
// the way fails with ELOOP; otherwise links are followed while they stay
// beneath the folder (O_NOFOLLOW in `flags` keeps a final link unfollowed).
SysResult<UniqueFd> open(const Scope& scope, const std::string& absolute, int flags, Access access,
                         mode_t mode = 0, platform::BeneathLinks links = platform::BeneathLinks::kFollow);

// files::open_regular_file under the scope: non-blocking, and a directory
// gives EISDIR, any other non-regular file InvalidInput "not a regular file".
SysResult<UniqueFd> open_regular(const Scope& scope, const std::string& absolute, int flags, Access access);

// The status of `absolute`, a final link followed or not.
SysResult<struct stat> status(const Scope& scope, const std::string& absolute, bool follow);

// The directory that holds a path's final entry, open, and the entry's name.
struct Parent {
  UniqueFd directory;
  std::string name;
};

// REQUIRES: scope.confined(). The parent directory of `absolute`, opened
// beneath its folder (readable, for listing and flushing, with kWrite), its
// missing directories created (0777 before the umask) when `create_missing`.
// A path without a final name (its folder itself) is EISDIR.
SysResult<Parent> parent(const Scope& scope, const std::string& absolute, Access access, bool create_missing,
                         platform::BeneathLinks links = platform::BeneathLinks::kFollow);

// REQUIRES: scope.confined(). files::write_whole_file beneath the scope:
// final symbolic links are followed while they stay within the allowed
// (writable) folders, the file is replaced through a temporary beside it
// (flushed, renamed, directory flushed), and missing parent directories are
// created when `create_parents`.
SysResult<void> write_file(const Scope& scope, const std::string& absolute, std::string_view contents,
                           bool create_parents);

// REQUIRES: scope.confined(). unlink(2) and mkdir(2) beneath the scope.
SysResult<void> remove_file(const Scope& scope, const std::string& absolute);
SysResult<void> make_directory(const Scope& scope, const std::string& absolute, mode_t mode);

}  // namespace computer::scope
