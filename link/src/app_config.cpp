/*
 * Extends the core configuration record with the login server that issued its identity. That
 * server is stored as a JSON string in a metadata file beside config.json, whose name comes from a
 * SHA-256 of the computer id and credential. Loading reads config.json through the core record,
 * then the metadata file, treating a missing file as no login server. Saving stages the metadata
 * first and only then writes config.json through the ownership, so a metadata failure leaves
 * config.json unchanged. The *_owned coroutines do their file work on the blocking pool and fold a
 * pool failure into an Other error.
 */
#include "app_config.h"

#include <nlohmann/json.hpp>

#include "blocking.h"
#include "durable_file.h"
#include "home_trust.h"
#include "json_read.h"
#include "sha256.h"

namespace tavik_link::config {

using computer::ErrorKind;
using computer::SysError;
using computer::SysResult;

namespace {

// The metadata is one JSON string; this only bounds what is read.
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

// The name changes whenever the id or the credential changes, so a new identity never picks up the
// metadata file of an earlier one.
std::string metadata_name(const computer::config::ComputerConfig& execution) {
  std::string identity = execution.computer_id;
  identity.push_back('\0');  // keeps "ab"+"c" and "a"+"bc" apart
  identity += execution.credential;
  return "login-server-" + computer::sha256_hex(identity) + ".json";
}

// The text must parse strictly as a single JSON string. A number, object or other type fails with
// InvalidData and invalid_type's message; malformed JSON fails with the parser's message.
SysResult<std::string> parse_login_server(const std::string& text) {
  auto parsed = computer::json_read::parse_strict(text);
  if (!parsed) return std::unexpected(SysError::custom(ErrorKind::InvalidData, parsed.error()));
  if (!parsed->is_string()) {
    return std::unexpected(
        SysError::custom(ErrorKind::InvalidData, computer::json_read::invalid_type(*parsed, "a string")));
  }
  return parsed->get<std::string>();
}

// Joined's error is a failure of the blocking pool itself; it becomes an Other error here, and an
// inner SysResult passes through unchanged, so callers handle one result type.
template <typename T>
SysResult<T> flatten(computer::blocking::Joined<SysResult<T>> joined) {
  if (!joined) return std::unexpected(SysError::custom(ErrorKind::Other, joined.error()));
  return std::move(*joined);
}

}  // namespace

SysResult<ComputerConfig> ComputerConfig::load(const std::string& home) {
  auto execution = computer::config::ComputerConfig::load(home);
  if (!execution) return std::unexpected(execution.error());
  return from_execution(std::move(*execution));
}

// NotFound yields a record with no login server. Any other read error, or content that is not a
// JSON string, fails the whole load instead.
SysResult<ComputerConfig> ComputerConfig::from_execution(computer::config::ComputerConfig execution) {
  ComputerConfig config(std::move(execution), std::nullopt);
  auto text = computer::home_trust::read_file(config.metadata_file(), kMaxMetadataBytes);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return config;
    return std::unexpected(text.error());
  }
  auto server = parse_login_server(*text);
  if (!server) return std::unexpected(server.error());
  config.login_server_ = std::move(*server);
  return config;
}

std::string ComputerConfig::metadata_file() const {
  return execution_.home + "/" + metadata_name(execution_);
}

// There are four outcomes. With no login server, nothing is written. An existing file naming the
// same server succeeds without writing, so repeated saves are harmless. A file naming a different
// server fails with AlreadyExists kOtherServer. Any read error other than NotFound is returned as
// is.
SysResult<void> ComputerConfig::stage_metadata() const {
  if (!login_server_) return {};
  auto text = computer::home_trust::read_file(metadata_file(), kMaxMetadataBytes);
  if (text) {
    auto stored = parse_login_server(*text);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != *login_server_) {
      return std::unexpected(SysError::custom(ErrorKind::AlreadyExists, kOtherServer));
    }
    return {};
  }
  if (text.error().kind() != ErrorKind::NotFound) return std::unexpected(text.error());
  // The home is private on every save, this one included.
  if (auto made = computer::home_trust::prepare_directory(execution_.home); !made) return made;
  std::string literal;
  // nlohmann's dump throws a type_error for a string that is not valid UTF-8; it is caught here
  // and reported as InvalidData.
  try {
    literal = nlohmann::json(*login_server_).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(SysError::custom(ErrorKind::InvalidData, error.what()));
  }
  return computer::durable_file::write(execution_.home, metadata_name(execution_), literal,
                                       /*replace=*/false);
}

// There are two pool hops: the core load of config.json, then from_execution reading the metadata.
// The home comes from the ownership, not from a caller string.
boost::asio::awaitable<SysResult<ComputerConfig>> ComputerConfig::load_owned(computer::Ownership ownership) {
  auto load = [home = ownership.home()] { return computer::config::ComputerConfig::load(home); };
  auto execution = flatten(co_await computer::blocking::spawn(load));
  if (!execution) co_return std::unexpected(execution.error());
  auto wrap = [execution = std::move(*execution)]() mutable { return from_execution(std::move(execution)); };
  co_return flatten(co_await computer::blocking::spawn(wrap));
}

boost::asio::awaitable<SysResult<void>> ComputerConfig::save_owned(computer::Ownership ownership,
                                                                  bool replace) const {
  return save_owned_copy(*this, std::move(ownership), replace);
}

boost::asio::awaitable<SysResult<void>> ComputerConfig::save_owned_copy(ComputerConfig config,
                                                                       computer::Ownership ownership,
                                                                       bool replace) {
  // The metadata goes first: if it fails, the previous config.json stays.
  auto stage = [ownership, config]() -> SysResult<void> {
    // A failed home check stops the save before the metadata or config.json is touched.
    if (auto owned = ownership.check_home(config.execution_.home); !owned) return owned;
    return config.stage_metadata();
  };
  auto staged = flatten(co_await computer::blocking::spawn(stage));
  // Returning here leaves config.json as it was, because it is written only after the metadata has
  // been staged.
  if (!staged) co_return staged;
  // Bound to a name first: a class argument built inside a co_await
  // expression is miscompiled by g++ 12.
  auto saving = ownership.save_config(std::move(config.execution_), replace);
  co_return co_await std::move(saving);
}

}  // namespace tavik_link::config
