// Device logins: a start hands out a device code and a user code; the login
// stays pending until an operator (or the verification page) approves or
// denies it, or it expires or is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "identities.h"

namespace devserver {

struct LoginSettings {
  std::uint64_t expires_in_seconds = 600;
  std::uint64_t interval_seconds = 1;
};

enum class LoginState { pending, approved, denied, cancelled };

struct Login {
  std::string device_code;
  std::string user_code;
  std::string hostname;
  std::string home_directory;
  // Put in the verification page's forms and required back with a decision,
  // so that another site cannot make a browser approve or deny a login.
  std::string form_token;
  LoginState state = LoginState::pending;
  std::chrono::steady_clock::time_point expires_at;
  std::optional<Identity> identity;  // once approved
  std::uint64_t polls = 0;
};

class Logins {
 public:
  explicit Logins(LoginSettings settings) : settings_(settings) {}

  const LoginSettings& settings() const { return settings_; }
  const Login& start(std::string hostname, std::string home_directory);

  // The login of a device code, or nothing when unknown.
  Login* by_device_code(const std::string& device_code);
  // The login of a user code (ASCII case-insensitive), or nothing.
  Login* by_user_code(const std::string& user_code);

  bool expired(const Login& login) const { return std::chrono::steady_clock::now() >= login.expires_at; }

  // {"logins": [...]} for the operator.
  nlohmann::json to_json() const;

 private:
  LoginSettings settings_;
  std::map<std::string, Login> logins_;  // by device code
};

const char* login_state_name(LoginState state);

// Whether a submitted form token is the login's, compared in constant time.
bool form_token_matches(const Login& login, std::string_view submitted);

}  // namespace devserver
