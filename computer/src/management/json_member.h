// Reading the members of a management request's params.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace computer::management {

// The member `key` of `object`, or nullptr when it is absent or `object` is
// not an object. A member that is JSON null is present.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace computer::management
