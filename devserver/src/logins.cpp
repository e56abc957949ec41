/*
 * Keeps device logins in a map keyed by device code, gives each a unique user code for a person to
 * type and a random form token, and finds them by either code. start fills and stores a login;
 * later calls find it by device_code directly or by user_code through a full scan, and to_json
 * shows a pending login past its time as expired.
 */
#include "logins.h"

#include <cctype>

#include "tools/random.h"

namespace devserver {

namespace {

// Four letters, a dash and four digits ("KQWX-4821"): what a person types.
std::string random_user_code() {
  // The first eight hex characters become four byte values, each mapped to a letter by mod 26
  // ("3f" is 63, and 63 % 26 = 11 gives 'L'); characters 9 to 12 are single hex digits mapped by
  // mod 10 ('c' is 12, giving '2').
  std::string uuid = computer::tools::random::uuid_v4();
  std::string code;
  for (int i = 0; i < 4; ++i) {
    unsigned value = static_cast<unsigned>(std::stoul(uuid.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
    code += static_cast<char>('A' + value % 26);
  }
  code += '-';
  for (int i = 0; i < 4; ++i) {
    unsigned value = static_cast<unsigned>(std::stoul(uuid.substr(9 + static_cast<std::size_t>(i), 1), nullptr, 16));
    code += static_cast<char>('0' + value % 10);
  }
  return code;
}

// Same length and equal bytes after ASCII upper-casing, so "kqwx-4821" matches "KQWX-4821".
bool same_code(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const char* login_state_name(LoginState state) {
  switch (state) {
    case LoginState::pending: return "pending";
    case LoginState::approved: return "approved";
    case LoginState::denied: return "denied";
    case LoginState::cancelled: return "cancelled";
  }
  return "pending";
}

const Login& Logins::start(std::string hostname, std::string home_directory) {
  Login login;
  login.device_code = computer::tools::random::uuid_v4();
  // Redraws until no stored login holds the code, decided and expired ones included, because
  // by_user_code returns the first match it meets.
  do {
    login.user_code = random_user_code();
  } while (by_user_code(login.user_code) != nullptr);
  login.form_token = computer::tools::random::uuid_v4();
  login.hostname = std::move(hostname);
  login.home_directory = std::move(home_directory);
  login.expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.expires_in_seconds);
  // The key is copied before login is moved away; std::map references survive later inserts, so
  // the returned reference stays usable.
  std::string key = login.device_code;
  return logins_[key] = std::move(login);
}

bool form_token_matches(const Login& login, std::string_view submitted) {
  const std::string& expected = login.form_token;
  // An empty stored token never matches; lengths are compared openly, but for equal lengths every
  // byte goes into one XOR accumulator, so the loop always runs the full length.
  if (expected.empty() || submitted.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ submitted[i]);
  }
  return difference == 0;
}

Login* Logins::by_device_code(const std::string& device_code) {
  auto found = logins_.find(device_code);
  return found == logins_.end() ? nullptr : &found->second;
}

Login* Logins::by_user_code(const std::string& user_code) {
  for (auto& [device_code, login] : logins_) {
    if (same_code(login.user_code, user_code)) return &login;
  }
  return nullptr;
}

nlohmann::json Logins::to_json() const {
  nlohmann::json logins = nlohmann::json::array();
  for (const auto& [device_code, login] : logins_) {
    logins.push_back({{"device_code", device_code},
                      {"user_code", login.user_code},
                      {"hostname", login.hostname},
                      {"home_directory", login.home_directory},
                      {"state", expired(login) && login.state == LoginState::pending ? "expired"
                                                                                      : login_state_name(login.state)},
                      {"polls", login.polls},
                      {"computer_id", login.identity ? nlohmann::json(login.identity->computer_id) : nullptr}});
  }
  return {{"logins", std::move(logins)}};
}

}  // namespace devserver
