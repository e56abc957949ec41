// Ownership: proof that this process alone works on a Computer home
// directory. It holds exclusive advisory locks on owner.lock, desktop.lock
// and runtime.lock; copies share them, and the last copy releases them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "sys_error.h"
#include "unique_fd.h"

namespace computer {

inline constexpr const char* kAlreadyRunning = "Computer is already running for this configuration";
inline constexpr const char* kOtherHome = "Computer ownership belongs to another configuration directory";

class Ownership {
 public:
  // Creates the home directory (mode 0700) and takes the three locks without
  // waiting. A lock held elsewhere gives WouldBlock kAlreadyRunning. On any
  // failure every lock taken so far is released.
  static SysResult<Ownership> acquire(const std::string& home);
  // `acquire` on the blocking pool.
  static boost::asio::awaitable<SysResult<Ownership>> acquire_async(std::string home);

  // Whether some process holds any of the three locks of `home` now, found
  // without taking them and without creating or changing anything: a missing
  // home or lock file is not held.
  static SysResult<bool> in_use(const std::string& home);

  // The canonical path of the locked home directory.
  const std::string& home() const { return home_; }

  // Succeeds when `path` canonicalises to the owned home; InvalidInput
  // kOtherHome when it names another directory.
  SysResult<void> check_home(const std::string& path) const;

  // Loads config.json of the owned home on the blocking pool. The operation
  // holds its own copy of this Ownership (and so the locks) until it ends;
  // this object need not outlive it.
  boost::asio::awaitable<SysResult<config::ComputerConfig>> load_config() const;
  // On the blocking pool: check_home(config.home), then save or save_new.
  // Holds its own copy of this Ownership, as load_config does.
  boost::asio::awaitable<SysResult<void>> save_config(config::ComputerConfig config, bool replace) const;

 private:
  Ownership(std::string home, std::shared_ptr<const std::vector<UniqueFd>> locks)
      : home_(std::move(home)), locks_(std::move(locks)) {}

  // The coroutines behind load_config and save_config. They take the
  // Ownership by value: a member coroutine would keep only `this`, which
  // may be gone by the time the operation runs.
  static boost::asio::awaitable<SysResult<config::ComputerConfig>> load_config_of(Ownership owner);
  static boost::asio::awaitable<SysResult<void>> save_config_of(Ownership owner, config::ComputerConfig config,
                                                                bool replace);

  std::string home_;
  std::shared_ptr<const std::vector<UniqueFd>> locks_;
};

}  // namespace computer
