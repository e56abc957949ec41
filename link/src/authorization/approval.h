// The identity an approved poll answer carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik_link::authorization {

inline constexpr const char* kInvalidCredential = "invalid login credential response";

struct Approval {
  std::string vorn_server_url;  // normalised by server_url
  std::string computer_id;
  std::string credential;  // secret: never printed
};

// The member `key` by the credential field rule: present, a string, not
// empty after trimming white space, at most 4096 bytes, no control
// character (C0, DEL, C1). Returned as sent, untrimmed. Error: kInvalidCredential.
std::expected<std::string, std::string> credential_field(const nlohmann::json& body, std::string_view key);

// "vornServerUrl" (then check_server_url: "invalid Vorn server URL from the
// login server: " + its reason), "computerId"
// and "credential", in this order, each by the credential field rule.
std::expected<Approval, std::string> read_approval(const nlohmann::json& body);

}  // namespace tavik_link::authorization
