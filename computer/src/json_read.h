// Strict JSON reading for records: objects with a repeated key are refused,
// and member checks give the reader's error texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace computer::json_read {

// Parses `text` as one JSON value; an object with a repeated key is an error
// ("duplicate field `name`"). The error is the reader's text.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// The string member `key` of `object`: "missing field `key`" when absent,
// "invalid type: ..., expected a string" when not a string.
std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      std::string_view key);

// "invalid type: <kind>, expected <expected>"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace computer::json_read
