// Reading the members of a management request's params.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace computer::management {

// The member `key` of `object`, or nullptr when it is absent, JSON null, or
// `object` is not an object: a client that spells an absent option as null
// means the default.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace computer::management
