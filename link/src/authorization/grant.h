// The start answer of a device login (the Grant) and what the caller's
// display is given of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavik_link::authorization {

inline constexpr const char* kInvalidLoginResponse = "invalid login response";
inline constexpr const char* kInvalidParameters = "invalid login authorization parameters";

struct Grant {
  std::string device_code;       // secret between this Computer and the server; 1 to 512 bytes
  std::string user_code;         // 1 to 64 of A-Z, a-z, 0-9 and "-"
  std::string verification_uri;  // passed check_url; in its normalised serialisation
  std::uint64_t expires_in = 0;  // seconds, 1 to 600
  std::uint64_t interval = 0;    // seconds, 1 to 60
};

// What the display shows while the login waits for the browser.
struct AuthorizationInfo {
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
};

struct GrantRefusal {
  std::string message;
  // The grant's device code when it is a valid one: the login it names is
  // then cancelled at the server before the flow fails.
  std::optional<std::string> device_code;
};

// Reads a start answer. Not an object with the five members of their JSON
// types: kInvalidLoginResponse. A rule of the member table broken:
// kInvalidParameters, or "invalid verification URL from the login server: "
// + check_url's reason for an unusable verification URI. Unknown members are
// ignored.
std::expected<Grant, GrantRefusal> read_grant(const nlohmann::json& body);

AuthorizationInfo info_of(const Grant& grant);

}  // namespace tavik_link::authorization
