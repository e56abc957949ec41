#include "authorization/approval.h"

#include "authorization/urls.h"
#include "utf8.h"

namespace tavik_link::authorization {

namespace {

constexpr std::size_t kMaxField = 4096;

// Unicode general category Cc. These values are stored in config.json and
// sent in headers, where a line feed or an escape could split or forge them.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool has_control(std::string_view text) {
  while (!text.empty()) {
    computer::utf8::CodePoint point = computer::utf8::decode_one(text);
    if (is_control(point.value)) return true;
    text.remove_prefix(point.length);
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> credential_field(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::unexpected(kInvalidCredential);
  auto found = body.find(std::string(key));
  if (found == body.end() || !found->is_string()) return std::unexpected(kInvalidCredential);
  const std::string& value = found->get_ref<const std::string&>();
  // The parser admits only valid UTF-8, which the checks below rely on.
  if (!computer::utf8::is_valid(value) || value.size() > kMaxField) return std::unexpected(kInvalidCredential);
  if (computer::utf8::trim(value).empty() || has_control(value)) return std::unexpected(kInvalidCredential);
  return value;
}

std::expected<Approval, std::string> read_approval(const nlohmann::json& body) {
  auto server = credential_field(body, "vornServerUrl");
  if (!server) return std::unexpected(server.error());
  auto normalised = check_server_url(*server);
  if (!normalised) return std::unexpected("invalid Vorn server URL from the login server: " + normalised.error());
  auto computer_id = credential_field(body, "computerId");
  if (!computer_id) return std::unexpected(computer_id.error());
  auto credential = credential_field(body, "credential");
  if (!credential) return std::unexpected(credential.error());
  return Approval{std::move(*normalised), std::move(*computer_id), std::move(*credential)};
}

}  // namespace tavik_link::authorization
