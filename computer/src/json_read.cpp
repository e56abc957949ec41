/*
 * Parses JSON with a nesting bound and, in the strict form, a refusal of repeated keys, and builds
 * the error texts that record decoders return. Both parsers run nests_deeper_than over the raw
 * text first, so the recursive parser only sees bounded input. parse_strict watches the parser's
 * events and throws DuplicateKey out of its callback. Fields wraps one object: reads go through
 * member or present, and reader failures reach fail through read_or_fail or take, which keep only
 * the first error and return a default so the decoder can run on to finish.
 */
#include "json_read.h"

#include <climits>
#include <cstdint>
#include <set>
#include <vector>

namespace computer::json_read {

namespace {

// Thrown from the parse callback to stop parsing at a repeated key; it is not a nlohmann
// exception, so parse_strict catches it separately and keeps the key for its message.
struct DuplicateKey {
  std::string key;
};

}  // namespace

std::string too_deep() { return "JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels"; }

// Depth is checked on each opening bracket, so exactly max_depth levels pass, and a closer at
// depth zero is ignored rather than wrapping the unsigned counter. With max_depth 1, `{"a":[1]}`
// reaches depth 2 at the `[` and returns true.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::expected<nlohmann::json, std::string> parse_bounded(std::string_view text) {
  // Checked before parsing, so a deeply nested document is refused without the recursive parser
  // ever descending into it.
  if (nests_deeper_than(text, kMaxDepth)) return std::unexpected(too_deep());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  if (nests_deeper_than(text, kMaxDepth)) return std::unexpected(too_deep());
  // One set of seen keys per open object, innermost last; arrays push nothing, so a key is checked
  // against the object that directly holds it.
  std::vector<std::set<std::string>> open_objects;
  auto check_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end) open_objects.pop_back();
    // A key event comes only inside an open object, so back() is that object's set; insert reports
    // false for a key already seen there, while the same key in two different objects is allowed.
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

// Scalars show their value, strings through dump so they appear quoted and escaped, containers
// only their kind: 3.5 checked as "u32" gives "invalid type: floating point `3.5`, expected u32".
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

std::string invalid_integer(const nlohmann::json& value, std::string_view expected) {
  return "invalid value: integer `" + value.dump() + "`, expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> known) {
  std::string text = "unknown field `" + std::string(key) + "`, ";
  // With no known names the text says so instead of listing any.
  if (known.empty()) return text + "there are no fields";
  return text + "expected " + one_of(known);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(text) + "`, expected " + one_of(names);
}

std::expected<std::string, std::string> as_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> as_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

// An integer JSON value in [low, high], or the reader's text.
std::expected<std::int64_t, std::string> integer_in(const nlohmann::json& value, std::int64_t low,
                                                    std::int64_t high, std::string_view expected) {
  // A non-negative integer may be held as unsigned, so only the upper bound is checked; comparing
  // in uint64 keeps values above INT64_MAX, such as 2^63, from turning negative. Both callers pass
  // a non-negative high.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) return std::unexpected(invalid_integer(value, expected));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // -1 read as u32 fails here: "invalid value: integer `-1`, expected u32".
    if (number < low || number > high) return std::unexpected(invalid_integer(value, expected));
    return number;
  }
  // Floats, including 1.0, and all non-numbers are type errors rather than value errors.
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::expected<std::uint32_t, std::string> as_u32(const nlohmann::json& value) {
  auto number = integer_in(value, 0, UINT32_MAX, "u32");
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<std::uint32_t>(*number);
}

std::expected<std::int32_t, std::string> as_i32(const nlohmann::json& value) {
  auto number = integer_in(value, INT32_MIN, INT32_MAX, "i32");
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<std::int32_t>(*number);
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field(key));
  return as_string(*it);
}

// A non-object leaves object_ null with the error recorded; member, present and optional_any test
// error_ first, so they never dereference the null pointer.
Fields::Fields(const nlohmann::json& value, std::string_view expected) {
  if (!value.is_object()) {
    fail(invalid_type(value, expected));
    return;
  }
  object_ = &value;
}

Fields::Fields(const nlohmann::json& value, std::string_view expected,
               std::initializer_list<std::string_view> known)
    : Fields(value, expected) {
  if (object_ == nullptr) return;
  std::span<const std::string_view> names(known.begin(), known.size());
  // The first key outside `known` stops the check; nlohmann::json keeps object keys sorted, so
  // that is the lowest such key, reported before any field is read.
  for (const auto& [key, member] : object_->items()) {
    bool listed = false;
    for (std::string_view name : names) listed = listed || name == key;
    if (!listed) {
      fail(unknown_field(key, names));
      return;
    }
  }
}

// Later failures are dropped, so finish reports the earliest error in the decoder's reading order.
void Fields::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

const nlohmann::json* Fields::member(std::string_view key) {
  if (error_) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end()) {
    fail(missing_field(key));
    return nullptr;
  }
  return &*it;
}

const nlohmann::json* Fields::present(std::string_view key) {
  if (error_) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// The value read by `reader`, or T{} after recording its error in `fields`.
template <typename T, typename Reader>
T read_or_fail(Fields& fields, const nlohmann::json* value, Reader reader) {
  // Here nullptr comes only from member, which returns it after recording a missing key or when an
  // error is already kept.
  if (value == nullptr) return T{};
  auto read = reader(*value);
  if (!read) {
    fields.fail(std::move(read.error()));
    return T{};
  }
  return std::move(*read);
}

}  // namespace

std::string Fields::string(std::string_view key) { return read_or_fail<std::string>(*this, member(key), as_string); }

bool Fields::boolean(std::string_view key) { return read_or_fail<bool>(*this, member(key), as_bool); }

std::uint32_t Fields::u32(std::string_view key) { return read_or_fail<std::uint32_t>(*this, member(key), as_u32); }

std::optional<std::string> Fields::optional_string(std::string_view key) {
  const nlohmann::json* value = present(key);
  if (value == nullptr) return std::nullopt;
  // A present value of the wrong type records the error and yields an engaged default; finish then
  // returns the error instead.
  return read_or_fail<std::string>(*this, value, as_string);
}

std::optional<std::int32_t> Fields::optional_i32(std::string_view key) {
  const nlohmann::json* value = present(key);
  if (value == nullptr) return std::nullopt;
  return read_or_fail<std::int32_t>(*this, value, as_i32);
}

// Neither absence nor an explicit null records an error; both read as null.
nlohmann::json Fields::optional_any(std::string_view key) {
  if (error_) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nlohmann::json() : *it;
}

nlohmann::json Fields::any(std::string_view key) {
  const nlohmann::json* value = member(key);
  return value == nullptr ? nlohmann::json() : *value;
}

nlohmann::json Fields::object(std::string_view key) {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return nlohmann::json();
  if (!value->is_object()) {
    fail(invalid_type(*value, "a map"));
    return nlohmann::json();
  }
  return *value;
}

// The result is the position in `names`, so enumerators must be declared in that order: with names
// {"a", "b"}, the text "b" gives 1. Every failure gives 0, which finish discards with the record.
std::size_t Fields::variant_index(const nlohmann::json* value, std::span<const std::string_view> names) {
  if (value == nullptr) return 0;
  if (!value->is_string()) {
    fail(invalid_type(*value, "a string"));
    return 0;
  }
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  fail(unknown_variant(text, names));
  return 0;
}

}  // namespace computer::json_read
