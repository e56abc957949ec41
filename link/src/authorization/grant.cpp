#include "authorization/grant.h"

#include <algorithm>

#include "authorization/urls.h"

namespace tavik_link::authorization {

namespace {

constexpr std::size_t kMaxDeviceCode = 512;
constexpr std::size_t kMaxUserCode = 64;
constexpr std::uint64_t kMaxExpiresIn = 600;
constexpr std::uint64_t kMaxInterval = 60;

const nlohmann::json* member(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

// An unsigned integer: a negative or fractional number is not one. (The
// parser stores non-negative integers as unsigned; values built in code may
// be signed.)
bool is_unsigned(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool is_user_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The user code is shown on the terminal and typed-compared by a person:
// only letters, digits and dashes, so it cannot carry terminal controls.
bool valid_user_code(const std::string& code) {
  return !code.empty() && code.size() <= kMaxUserCode && std::all_of(code.begin(), code.end(), is_user_code_char);
}

}  // namespace

std::expected<Grant, GrantRefusal> read_grant(const nlohmann::json& body) {
  auto refuse = [](std::string message, std::optional<std::string> device_code = std::nullopt) {
    return std::unexpected(GrantRefusal{std::move(message), std::move(device_code)});
  };
  if (!body.is_object()) return refuse(kInvalidLoginResponse);
  const nlohmann::json* device_code = member(body, "deviceCode");
  const nlohmann::json* user_code = member(body, "userCode");
  const nlohmann::json* uri = member(body, "verificationUri");
  const nlohmann::json* expires_in = member(body, "expiresIn");
  const nlohmann::json* interval = member(body, "interval");
  for (const nlohmann::json* text : {device_code, user_code, uri}) {
    if (text == nullptr || !text->is_string()) return refuse(kInvalidLoginResponse);
  }
  for (const nlohmann::json* number : {expires_in, interval}) {
    if (number == nullptr || !is_unsigned(*number)) return refuse(kInvalidLoginResponse);
  }

  Grant grant{device_code->get<std::string>(), user_code->get<std::string>(), uri->get<std::string>(),
              expires_in->get<std::uint64_t>(), interval->get<std::uint64_t>()};
  // Without a valid device code there is no login to cancel.
  if (grant.device_code.empty() || grant.device_code.size() > kMaxDeviceCode) return refuse(kInvalidParameters);
  if (!valid_user_code(grant.user_code)) return refuse(kInvalidParameters, grant.device_code);
  auto checked_uri = check_url(grant.verification_uri);
  if (!checked_uri) {
    return refuse("invalid verification URL from the login server: " + checked_uri.error(), grant.device_code);
  }
  grant.verification_uri = std::move(*checked_uri);
  if (grant.expires_in < 1 || grant.expires_in > kMaxExpiresIn) return refuse(kInvalidParameters, grant.device_code);
  if (grant.interval < 1 || grant.interval > kMaxInterval) return refuse(kInvalidParameters, grant.device_code);
  return grant;
}

AuthorizationInfo info_of(const Grant& grant) {
  return AuthorizationInfo{grant.user_code, grant.verification_uri, grant.expires_in};
}

}  // namespace tavik_link::authorization
