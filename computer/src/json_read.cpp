#include "json_read.h"

#include <set>
#include <vector>

namespace computer::json_read {

namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto check_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end) open_objects.pop_back();
    if (event == Event::key && !open_objects.back().insert(parsed.get<std::string>()).second) {
      throw DuplicateKey{parsed.get<std::string>()};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), check_keys);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected("duplicate field `" + duplicate.key + "`");
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  std::string kind;
  switch (value.type()) {
    case nlohmann::json::value_t::null: kind = "null"; break;
    case nlohmann::json::value_t::boolean: kind = "boolean `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: kind = "integer `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: kind = "floating point `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::string: kind = "string " + value.dump(); break;
    case nlohmann::json::value_t::array: kind = "sequence"; break;
    case nlohmann::json::value_t::object: kind = "map"; break;
    default: kind = "value"; break;
  }
  return "invalid type: " + kind + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace computer::json_read
