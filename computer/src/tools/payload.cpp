#include "tools/payload.h"

namespace computer::tools::payload {

namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

ToolResult<const nlohmann::json*> record(const nlohmann::json& value, std::string_view name) {
  if (value.is_object()) return &value;
  return std::unexpected(ToolError::failed(std::string(name) + " must be an object"));
}

ToolResult<std::string> text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::unexpected(ToolError::failed(std::string(key) + " must be a string"));
}

ToolResult<std::uint64_t> labeled_integer(const nlohmann::json& object, std::string_view key,
                                          std::string_view label, std::uint64_t minimum) {
  const nlohmann::json* value = member(object, key);
  if (value) {
    if (auto number = non_negative_integer(*value); number && *number >= minimum) return *number;
  }
  return std::unexpected(ToolError::failed(std::string(label) + " must be an integer >= " +
                                           std::to_string(minimum)));
}

ToolResult<std::uint64_t> integer(const nlohmann::json& object, std::string_view key,
                                  std::uint64_t minimum) {
  return labeled_integer(object, key, key, minimum);
}

}  // namespace computer::tools::payload
