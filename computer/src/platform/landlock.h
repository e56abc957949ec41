// Landlock: the Linux kernel's confinement of a process tree to parts of the
// file system. Elsewhere every call answers that it is not supported.
#pragma once

#include <string>
#include <vector>

namespace computer::platform {

// The Landlock ABI version the running kernel offers: 0 where there is none
// (an older kernel, Landlock turned off at boot, another system).
int landlock_abi();

// What a rule grants beneath its path.
enum class LandlockAccess {
  Read,         // read files, list directories
  ReadExecute,  // read, list and execute
  ReadWrite,    // every file-system right: read, write, create, remove,
                // rename, truncate, device ioctl
};

struct LandlockRule {
  std::string path;  // followed if it is a symbolic link
  LandlockAccess access = LandlockAccess::Read;
};

// A ruleset that handles every file-system right the running ABI knows
// (network rights are left alone) and grants `rules`. A path that does not
// exist grants nothing and is skipped; a rule on something other than a
// directory grants only the rights that apply to a file. Returns the
// ruleset's descriptor (close-on-exec), or -1 with errno set: EOPNOTSUPP or
// ENOSYS without Landlock, or the error of opening a rule's path.
int landlock_ruleset(const std::vector<LandlockRule>& rules);

// Confines the calling process, and every process it starts from now on, to
// the ruleset `ruleset_fd`: no new privileges (required by the kernel for an
// unprivileged caller, and it keeps a set-user-id program from running with
// more rights), then the ruleset. System calls only, so it may run between
// fork and exec. Returns 0, or -1 with errno set.
int landlock_restrict_self(int ruleset_fd);

}  // namespace computer::platform
