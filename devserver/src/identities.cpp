/*
 * Keeps two maps in step: each computer id to its record with its current credential, and each
 * credential back to its computer id, which authenticate searches. register_computer updates both
 * so that a credential points to one computer only and a replaced credential leaves the reverse
 * map. Activation codes map to an optional computer id; redeem consumes one and registers through
 * register_computer with a fresh secret.
 */
#include "identities.h"

#include <algorithm>
#include <cctype>

#include "tools/random.h"

namespace devserver {

namespace {

// Removes every hyphen, so a UUID in the usual 8-4-4-4-12 form yields its 32 digits.
std::string hex_of_uuid(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

// "ACT-" and eight upper-case hexadecimal digits: easy to type in a demo.
std::string random_code() {
  std::string hex = hex_of_uuid(computer::tools::random::uuid_v4()).substr(0, 8);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "ACT-" + hex;
}

}  // namespace

std::string random_secret() {
  return hex_of_uuid(computer::tools::random::uuid_v4()) + hex_of_uuid(computer::tools::random::uuid_v4());
}

Identity Identities::register_computer(std::optional<std::string> computer_id,
                                       std::optional<std::string> credential) {
  Identity identity{computer_id ? std::move(*computer_id) : computer::tools::random::uuid_v4(),
                    credential ? std::move(*credential) : random_secret()};
  // operator[] creates an empty record for a new id, whose empty credential skips the erase; for a
  // known id, the old credential leaves the reverse map.
  auto& computer = computers_[identity.computer_id];
  if (!computer.credential.empty()) computer_by_credential_.erase(computer.credential);
  // A credential belongs to one computer: taking it over revokes it elsewhere.
  if (auto previous = computer_by_credential_.find(identity.credential);
      previous != computer_by_credential_.end() && previous->second != identity.computer_id) {
    // Example: A holds c1; registering B with c1 clears A's credential here, then the reverse map
    // sends c1 to B, and A keeps its record but can no longer authenticate.
    computers_[previous->second].credential.clear();
  }
  computer.credential = identity.credential;
  computer_by_credential_[identity.credential] = identity.computer_id;
  return identity;
}

std::optional<std::string> Identities::authenticate(std::optional<std::string_view> authorization) const {
  constexpr std::string_view kScheme = "Computer ";
  // The scheme is matched case-sensitively with its single space; everything after it, spaces
  // included, is the credential looked up.
  if (!authorization || !authorization->starts_with(kScheme)) return std::nullopt;
  auto found = computer_by_credential_.find(std::string(authorization->substr(kScheme.size())));
  if (found == computer_by_credential_.end()) return std::nullopt;
  return found->second;
}

std::expected<std::string, std::string> Identities::issue_code(std::string code,
                                                               std::optional<std::string> computer_id) {
  if (code.empty()) code = random_code();
  // A generated code that collides is refused the same way.
  if (codes_.contains(code)) return std::unexpected("activation code is already outstanding");
  codes_[code] = std::move(computer_id);
  return code;
}

std::optional<Identity> Identities::redeem(const std::string& code, std::string hostname,
                                           std::string home_directory) {
  auto found = codes_.find(code);
  if (found == codes_.end()) return std::nullopt;
  std::optional<std::string> computer_id = std::move(found->second);
  // Erased before registering, so the code works once; a bound id gets a fresh credential, and its
  // record is created if the id is unknown.
  codes_.erase(found);
  Identity identity = register_computer(std::move(computer_id), std::nullopt);
  describe(identity.computer_id, std::move(hostname), std::move(home_directory));
  return identity;
}

void Identities::describe(const std::string& computer_id, std::string hostname, std::string home_directory) {
  auto found = computers_.find(computer_id);
  // Unknown ids are ignored, so describe never creates a computer.
  if (found == computers_.end()) return;
  found->second.hostname = std::move(hostname);
  found->second.home_directory = std::move(home_directory);
}

nlohmann::json Identities::to_json() const {
  nlohmann::json computers = nlohmann::json::array();
  for (const auto& [id, computer] : computers_) {
    computers.push_back({{"computer_id", id},
                         {"credential", computer.credential},
                         {"hostname", computer.hostname},
                         {"home_directory", computer.home_directory}});
  }
  nlohmann::json codes = nlohmann::json::array();
  for (const auto& [code, computer_id] : codes_) {
    codes.push_back({{"code", code}, {"computer_id", computer_id ? nlohmann::json(*computer_id) : nullptr}});
  }
  return {{"computers", std::move(computers)}, {"activation_codes", std::move(codes)}};
}

}  // namespace devserver
