// The Computer's identity, stored as config.json in its home directory.
#pragma once

#include <string>

#include "sys_error.h"

namespace computer::config {

struct ComputerConfig {
  std::string vorn_server_url;
  std::string computer_id;
  std::string credential;  // secret: never printed
  std::string home;        // not stored; where the record was loaded from or is saved to

  // home/config.json
  static std::string file(const std::string& home);

  // Reads home/config.json. A missing file is the system's not-found error;
  // a malformed one is InvalidData "invalid Computer configuration: <reason>".
  static SysResult<ComputerConfig> load(const std::string& home);

  // The exact bytes of config.json: the three keys in order, two-space
  // indent, one trailing newline.
  std::string serialize() const;

  // Writes config.json durably, replacing an existing one.
  SysResult<void> save() const { return persist(true); }
  // Writes config.json only when none exists (AlreadyExists otherwise).
  SysResult<void> save_new() const { return persist(false); }
  SysResult<void> persist(bool replace) const;

  // home/executions
  std::string state_directory() const;

  friend bool operator==(const ComputerConfig&, const ComputerConfig&) = default;
};

}  // namespace computer::config
