// Checks of the JSON bodies the Computer sends, so that a test against the
// dev server catches a malformed report instead of the server swallowing it.
// Each check gives nothing for a good body, or the reason it is refused.
// (The command records and the activation request are decoded with the
// Computer's own protocol records instead.)
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace devserver::record_checks {

using Problem = std::optional<std::string>;

Problem settlement(const nlohmann::json& body);
Problem environment(const nlohmann::json& body);
Problem management_result(const nlohmann::json& body);
Problem prepare_blob(const nlohmann::json& body);

// True for 64 lower-case hexadecimal digits.
bool is_sha256_hex(const std::string& text);

}  // namespace devserver::record_checks
