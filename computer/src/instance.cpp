/*
 * Holds a home directory for one process by taking exclusive non-blocking flock locks on three
 * lock files, and reads or writes the home's configuration on the blocking pool. acquire locks
 * every file in order, then records the home's canonical path. The locks live in a shared vector,
 * so every copy of Ownership keeps them held. in_use probes the same files without locking them.
 * save_config first checks that the config's home resolves to the owned one.
 */
#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <climits>
#include <cstdlib>

#include "blocking.h"
#include "home_trust.h"
#include "platform/platform.h"

namespace computer {

namespace {

constexpr const char* kLockFiles[] = {"owner.lock", "desktop.lock", "runtime.lock"};

// realpath resolves symbolic links, "." and "..", so two spellings of one directory compare equal
// in check_home.
SysResult<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(SysError::last());
  return std::string(resolved);
}

// A blocking task that did not complete becomes an error of kind Other.
template <typename T>
SysResult<T> flatten(blocking::Joined<SysResult<T>> joined) {
  // The Joined error text is kept, with its kind set to Other.
  if (!joined) return std::unexpected(SysError::custom(ErrorKind::Other, joined.error()));
  return std::move(*joined);
}

}  // namespace

SysResult<Ownership> Ownership::acquire(const std::string& home) {
  std::vector<UniqueFd> locks;  // closing them releases their locks
  for (const char* name : kLockFiles) {
    if (auto prepared = home_trust::prepare_directory(home); !prepared) {
      return std::unexpected(prepared.error());
    }
    auto fd = home_trust::open_file(home + "/" + name, O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(fd.error());
    // flock locks the open file description, so even a second open in this
    // process conflicts.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      // Returning here destroys locks, which closes the files already locked and so releases their
      // locks.
      return std::unexpected(SysError::custom(ErrorKind::WouldBlock, kAlreadyRunning));
    }
    locks.push_back(std::move(*fd));
  }
  auto resolved = canonical(home);
  if (!resolved) return std::unexpected(resolved.error());
  // The vector is shared, so copies of Ownership, including those captured by blocking jobs, keep
  // the locks until the last copy is gone.
  return Ownership(std::move(*resolved),
                   std::make_shared<const std::vector<UniqueFd>>(std::move(locks)));
}

SysResult<bool> Ownership::in_use(const std::string& home) {
  for (const char* name : kLockFiles) {
    auto fd = home_trust::open_file(home + "/" + name, O_RDONLY);
    if (!fd) {
      // A missing lock file means no process holds that lock, so the next file is probed.
      if (fd.error().kind() == ErrorKind::NotFound) continue;
      return std::unexpected(fd.error());
    }
    int held = platform::lock_held_elsewhere(fd->get());
    if (held < 0) return std::unexpected(SysError::last());
    // One lock held by another process is enough to report the home as in use.
    if (held > 0) return true;
  }
  return false;
}

boost::asio::awaitable<SysResult<Ownership>> Ownership::acquire_async(std::string home) {
  auto job = [home = std::move(home)] { return acquire(home); };
  co_return flatten(co_await blocking::spawn(job));
}

SysResult<void> Ownership::check_home(const std::string& path) const {
  auto resolved = canonical(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (*resolved != home_) {
    return std::unexpected(SysError::custom(ErrorKind::InvalidInput, kOtherHome));
  }
  return {};
}

boost::asio::awaitable<SysResult<config::ComputerConfig>> Ownership::load_config() const {
  // The static helper takes Ownership by value, so the job holds its own copy and the locks stay
  // held even if the caller's object goes away first.
  return load_config_of(*this);
}

boost::asio::awaitable<SysResult<void>> Ownership::save_config(config::ComputerConfig config,
                                                               bool replace) const {
  return save_config_of(*this, std::move(config), replace);
}

boost::asio::awaitable<SysResult<config::ComputerConfig>> Ownership::load_config_of(Ownership owner) {
  auto job = [owner = std::move(owner)] { return config::ComputerConfig::load(owner.home()); };
  co_return flatten(co_await blocking::spawn(job));
}

boost::asio::awaitable<SysResult<void>> Ownership::save_config_of(Ownership owner, config::ComputerConfig config,
                                                                  bool replace) {
  auto job = [owner = std::move(owner), config = std::move(config), replace]() -> SysResult<void> {
    // Runs inside the job on the blocking pool, so the path is resolved and compared just before
    // the config is persisted; a config naming another home is refused with kOtherHome.
    if (auto owned = owner.check_home(config.home); !owned) return owned;
    return config.persist(replace);
  };
  co_return flatten(co_await blocking::spawn(job));
}

}  // namespace computer
