#include "platform/landlock.h"

#include <cerrno>

#ifdef __linux__
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#endif

namespace computer::platform {

#ifdef __linux__

namespace {

// Rights newer than the system headers of the build may be.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

// The ruleset attributes as ABI 6 has them (the build's headers may know
// only the first member), and its two scopes: abstract Unix sockets and
// signals of processes outside the ruleset's domain.
struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

constexpr std::uint64_t kAbi1Rights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The rights a rule on a file (not a directory) may carry; the kernel
// refuses a rule on a file with any other.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right ABI `abi` knows: REFER came with 2, TRUNCATE with
// 3, IOCTL_DEV with 5; 4, 6 and 7 added network, scoping and logging only.
std::uint64_t known_rights(int abi) {
  std::uint64_t rights = kAbi1Rights;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

std::uint64_t granted(LandlockAccess access) {
  constexpr std::uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  switch (access) {
    case LandlockAccess::Read:
      return read;
    case LandlockAccess::ReadExecute:
      return read | LANDLOCK_ACCESS_FS_EXECUTE;
    case LandlockAccess::ReadWrite:
      return ~std::uint64_t{0};
  }
  return 0;
}

// Closes on every way out, keeping the errno of the failure being reported.
struct ScopedFd {
  int fd;
  ~ScopedFd() {
    if (fd < 0) return;
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
};

}  // namespace

int landlock_abi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

int landlock_ruleset(const std::vector<LandlockRule>& rules) {
  int abi = landlock_abi();
  if (abi <= 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::uint64_t handled = known_rights(abi);
  // Network rights stay unhandled (allowed). From ABI 6 the tree may also
  // neither signal processes outside it (the agent, the user's other
  // programs) nor connect to their abstract Unix sockets; older ABIs take
  // the first member alone.
  RulesetAttributes attributes{};
  attributes.handled_access_fs = handled;
  std::size_t size = sizeof attributes.handled_access_fs;
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attributes;
  }
  long created = ::syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
  if (created < 0) return -1;
  ScopedFd ruleset{static_cast<int>(created)};

  for (const LandlockRule& rule : rules) {
    int opened;
    do {
      opened = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return -1;
    }
    ScopedFd path{opened};
    struct stat status{};
    if (::fstat(path.fd, &status) != 0) return -1;
    std::uint64_t access = granted(rule.access) & handled;
    if (!S_ISDIR(status.st_mode)) access &= kFileRights;
    if (access == 0) continue;
    struct landlock_path_beneath_attr beneath{};
    beneath.allowed_access = access;
    beneath.parent_fd = path.fd;
    if (::syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) return -1;
  }
  return std::exchange(ruleset.fd, -1);
}

int landlock_restrict_self(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return -1;
  return 0;
}

#else

int landlock_abi() { return 0; }

int landlock_ruleset(const std::vector<LandlockRule>&) {
  errno = EOPNOTSUPP;
  return -1;
}

int landlock_restrict_self(int) {
  errno = EOPNOTSUPP;
  return -1;
}

#endif

}  // namespace computer::platform
