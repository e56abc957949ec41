// What can be learnt about a Computer home without changing it or taking its
// locks, so that it may be asked while another process serves the home.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavik_link::commands {

struct HomeFacts {
  std::string home;
  bool activated = false;  // config.json loads
  // Why config.json did not load, when it exists but is unusable.
  std::optional<std::string> configuration_error;
  std::optional<std::string> computer_id;
  std::optional<std::string> server;        // the Vorn server URL
  std::optional<std::string> login_server;  // absent for an identity made by activation
  // Whether a process holds the home's instance locks (serving, or a login
  // or activation under way); absent with `lock_error` when it cannot be told.
  std::optional<bool> in_use;
  std::optional<std::string> lock_error;
  std::size_t waiting_settlements = 0;  // tool outcomes the server has not taken
  std::size_t waiting_reports = 0;      // command state reports not acknowledged
  // Commands whose end is not durable yet: running while the home is served,
  // else left behind by the last process.
  std::size_t open_commands = 0;
  std::optional<std::string> ledger_error;

  std::size_t waiting() const { return waiting_settlements + waiting_reports; }
};

// home/executions, where the ledgers live whether or not config.json loads.
std::string state_directory(const std::string& home);

// Reads the facts of `home`. Never fails: what cannot be read is named in
// the record's error members.
HomeFacts read_home_facts(const std::string& home);

// The facts as lines for a person, and as one JSON object for scripts.
std::string describe(const HomeFacts& facts);
nlohmann::ordered_json to_json(const HomeFacts& facts);

}  // namespace tavik_link::commands
