// The application's view of the configuration: the core identity plus the
// login server that issued it, kept in a login metadata file beside
// config.json ("login-server-<sha256 of id NUL credential>.json").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "config.h"  // the core record (computer/src)
#include "instance.h"
#include "sys_error.h"

namespace tavik_link::config {

inline constexpr const char* kOtherServer =
    "login metadata for this identity already belongs to another server";

class ComputerConfig {
 public:
  ComputerConfig(computer::config::ComputerConfig execution, std::optional<std::string> login_server)
      : execution_(std::move(execution)), login_server_(std::move(login_server)) {}

  static std::string file(const std::string& home) {
    return computer::config::ComputerConfig::file(home);
  }
  // The core load, then from_execution. Synchronous.
  static computer::SysResult<ComputerConfig> load(const std::string& home);
  // Wraps a core record and reads its login metadata (absent when the file is).
  static computer::SysResult<ComputerConfig> from_execution(computer::config::ComputerConfig execution);

  computer::config::ComputerConfig execution() const { return execution_; }
  const std::optional<std::string>& login_server() const { return login_server_; }

  // home/"login-server-<digest>.json"
  std::string metadata_file() const;
  // Writes the metadata file once; never overwrites it. A file naming
  // another server fails with AlreadyExists kOtherServer.
  computer::SysResult<void> stage_metadata() const;

  // Loads from the ownership's home on the blocking pool.
  static boost::asio::awaitable<computer::SysResult<ComputerConfig>> load_owned(computer::Ownership ownership);
  // On the blocking pool: check the home, stage the metadata, then save
  // config.json (save when `replace`, save_new otherwise). The operation
  // works on its own copy of this record, which need not outlive it.
  boost::asio::awaitable<computer::SysResult<void>> save_owned(computer::Ownership ownership, bool replace) const;

  friend bool operator==(const ComputerConfig&, const ComputerConfig&) = default;

 private:
  // The coroutine behind save_owned, taking the record by value: a member
  // coroutine would keep only `this`, which may be gone when it runs.
  static boost::asio::awaitable<computer::SysResult<void>> save_owned_copy(ComputerConfig config,
                                                                          computer::Ownership ownership,
                                                                          bool replace);

  computer::config::ComputerConfig execution_;
  std::optional<std::string> login_server_;
};

}  // namespace tavik_link::config
