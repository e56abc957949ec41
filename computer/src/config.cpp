/*
 * Loads, serializes and durably saves the Computer's configuration record under its home
 * directory. load reads config.json within a size bound through home_trust, parses it strictly and
 * copies three required string members into a ComputerConfig, whose home comes from the argument.
 * persist prepares the directory, serializes the record and hands the text to durable_file::write,
 * with replace choosing overwrite or create-only.
 */
#include "config.h"

#include <nlohmann/json.hpp>

#include "durable_file.h"
#include "home_trust.h"
#include "json_read.h"

namespace computer::config {

namespace {

constexpr const char* kFileName = "config.json";
// Far above any real configuration; only a bound on what is read.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

SysError invalid(const std::string& reason) {
  return SysError::custom(ErrorKind::InvalidData, "invalid Computer configuration: " + reason);
}

}  // namespace

std::string ComputerConfig::file(const std::string& home) { return home + "/" + kFileName; }

std::string ComputerConfig::state_directory() const { return home + "/executions"; }

// Every parse or member failure is wrapped by invalid, so callers see InvalidData with the reason.
// A read failure is returned as it is.
SysResult<ComputerConfig> ComputerConfig::load(const std::string& home) {
  auto text = home_trust::read_file(file(home), kMaxFileBytes);
  if (!text) return std::unexpected(text.error());
  auto parsed = json_read::parse_strict(*text);
  if (!parsed) return std::unexpected(invalid(parsed.error()));
  if (!parsed->is_object()) {
    return std::unexpected(invalid(json_read::invalid_type(*parsed, "struct ComputerConfig")));
  }
  ComputerConfig config;
  config.home = home;
  // Each key maps to the member it fills. The first key that string_member rejects stops the load.
  std::pair<const char*, std::string*> fields[] = {
      {"vornServerUrl", &config.vorn_server_url},
      {"computerId", &config.computer_id},
      {"credential", &config.credential},
  };
  for (auto& [key, target] : fields) {
    auto value = json_read::string_member(*parsed, key);
    if (!value) return std::unexpected(invalid(value.error()));
    *target = std::move(*value);
  }
  return config;
}

std::string ComputerConfig::serialize() const {
  // ordered_json keeps insertion order, so the keys appear in the order written here rather than
  // sorted.
  nlohmann::ordered_json json;
  json["vornServerUrl"] = vorn_server_url;
  json["computerId"] = computer_id;
  json["credential"] = credential;
  return json.dump(2) + "\n";
}

SysResult<void> ComputerConfig::persist(bool replace) const {
  // The directory is prepared before any serializing or writing, and a failure there is returned
  // unchanged.
  if (auto prepared = home_trust::prepare_directory(home); !prepared) return prepared;
  std::string text;
  try {
    text = serialize();
  } catch (const nlohmann::json::exception& error) {  // a field that is not UTF-8
    return std::unexpected(SysError::custom(ErrorKind::InvalidData, error.what()));
  }
  return durable_file::write(home, kFileName, text, replace);
}

}  // namespace computer::config
