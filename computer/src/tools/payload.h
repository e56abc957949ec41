// Accessors for the arguments of a tool invocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/error.h"

namespace computer::tools::payload {

// A JSON integer that fits an unsigned 64-bit value (5, not 5.0 or -1).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// The value itself when it is an object, else "<name> must be an object".
ToolResult<const nlohmann::json*> record(const nlohmann::json& value, std::string_view name);

// The member when it is a string, else "<key> must be a string".
ToolResult<std::string> text(const nlohmann::json& object, std::string_view key);

// The member when it is a non-negative JSON integer >= minimum,
// else "<key> must be an integer >= <minimum>".
ToolResult<std::uint64_t> integer(const nlohmann::json& object, std::string_view key,
                                  std::uint64_t minimum);

// As `integer`, with `label` in place of the key in the message.
ToolResult<std::uint64_t> labeled_integer(const nlohmann::json& object, std::string_view key,
                                          std::string_view label, std::uint64_t minimum);

}  // namespace computer::tools::payload
