// The computers the server knows, their credentials, and the one-time
// activation codes that hand out identities.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devserver {

struct Identity {
  std::string computer_id;
  std::string credential;
};

class Identities {
 public:
  // Registers a computer, or gives a known one a new credential (the old
  // one stops working). Absent values are generated.
  Identity register_computer(std::optional<std::string> computer_id, std::optional<std::string> credential);

  // The computer whose credential the Authorization header carries, in the
  // form "Computer <credential>" exactly; nothing for anything else.
  std::optional<std::string> authenticate(std::optional<std::string_view> authorization) const;

  // Issues a one-time code. With a computer id, redeeming it gives that
  // computer a new credential; without, a new computer is made. An empty
  // code is generated. Fails when the code is already outstanding.
  std::expected<std::string, std::string> issue_code(std::string code, std::optional<std::string> computer_id);

  // Redeems a code once, remembering the machine's description.
  std::optional<Identity> redeem(const std::string& code, std::string hostname, std::string home_directory);

  // Stores the description a login or activation gave for a computer.
  void describe(const std::string& computer_id, std::string hostname, std::string home_directory);

  // {"computers": [...], "activation_codes": [...]} for the operator.
  nlohmann::json to_json() const;

 private:
  struct Computer {
    std::string credential;
    std::string hostname;
    std::string home_directory;
  };
  std::map<std::string, Computer> computers_;             // by computer id
  std::map<std::string, std::string> computer_by_credential_;
  std::map<std::string, std::optional<std::string>> codes_;  // code -> bound computer id
};

// A fresh random secret: 64 lower-case hexadecimal digits.
std::string random_secret();

}  // namespace devserver
