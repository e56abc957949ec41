// Strict JSON reading for records: objects with a repeated key are refused,
// and member checks give the reader's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace computer::json_read {

// Deepest nesting of arrays and objects accepted in JSON from the server or
// the disk. nlohmann copies and compares values recursively, so an unbounded
// depth would let one document overflow the stack.
inline constexpr std::size_t kMaxDepth = 512;
// "JSON nesting is deeper than 512 levels"
std::string too_deep();

// Whether arrays and objects in `text` nest deeper than `max_depth`. A linear
// scan that skips strings; it does not validate the JSON.
bool nests_deeper_than(std::string_view text, std::size_t max_depth);

// Parses `text` as one JSON value of at most kMaxDepth levels. The error is
// too_deep() or the parser's text.
std::expected<nlohmann::json, std::string> parse_bounded(std::string_view text);

// As parse_bounded, and an object with a repeated key is an error
// ("duplicate field `name`").
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// The string member `key` of `object`: "missing field `key`" when absent,
// "invalid type: ..., expected a string" when not a string.
std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      std::string_view key);

// "invalid type: <kind>, expected <expected>"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: integer `<value>`, expected <expected>"
std::string invalid_integer(const nlohmann::json& value, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// "unknown field `<key>`, expected <one_of(known)>" ("there are no fields" when none)
std::string unknown_field(std::string_view key, std::span<const std::string_view> known);
// "unknown variant `<text>`, expected <one_of(names)>"
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

// Value readers: the value as the type, or the reader's text naming the
// expected type ("a string", "a boolean", "u32", "i32").
std::expected<std::string, std::string> as_string(const nlohmann::json& value);
std::expected<bool, std::string> as_bool(const nlohmann::json& value);
std::expected<std::uint32_t, std::string> as_u32(const nlohmann::json& value);
std::expected<std::int32_t, std::string> as_i32(const nlohmann::json& value);

// Reads the members of one object into a record, keeping the first error.
// After an error every read returns an empty value, so a decoder can read
// all its fields in one expression and call finish() once:
//
//   json_read::Fields fields(value, "struct Owner", {"appId", "agentId"});
//   Owner owner{.app_id = fields.string("appId"), .agent_id = fields.string("agentId")};
//   return std::move(fields).finish(std::move(owner));
//
// Fields are read in the order the decoder asks for them; an unknown key
// (strict form) is reported before any of them.
class Fields {
 public:
  // Lenient: unknown keys are ignored. `value` must be an object, else
  // "invalid type: ..., expected <expected>".
  Fields(const nlohmann::json& value, std::string_view expected);
  // Strict: a key outside `known` is refused ("unknown field ...").
  Fields(const nlohmann::json& value, std::string_view expected,
         std::initializer_list<std::string_view> known);

  std::string string(std::string_view key);
  bool boolean(std::string_view key);
  std::uint32_t u32(std::string_view key);
  // Absent or null reads as nullopt.
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<std::int32_t> optional_i32(std::string_view key);
  // Absent reads as null.
  nlohmann::json optional_any(std::string_view key);
  // Any value, required.
  nlohmann::json any(std::string_view key);
  // An object, required ("invalid type: ..., expected a map" otherwise).
  nlohmann::json object(std::string_view key);

  // One of `names`, read as the enumeration value with that index.
  template <typename Enum>
  Enum variant(std::string_view key, std::span<const std::string_view> names) {
    return static_cast<Enum>(variant_index(member(key), names));
  }
  template <typename Enum>
  std::optional<Enum> optional_variant(std::string_view key, std::span<const std::string_view> names) {
    const nlohmann::json* value = present(key);
    if (value == nullptr) return std::nullopt;
    return static_cast<Enum>(variant_index(value, names));
  }

  // A nested record decoded by `decode` (value → expected<T, string>).
  template <typename T, typename Decode>
  T record(std::string_view key, Decode decode) {
    return take<T>(member(key), decode);
  }
  // An array of records, each decoded by `decode`.
  template <typename T, typename Decode>
  std::vector<T> sequence(std::string_view key, Decode decode) {
    std::vector<T> items;
    const nlohmann::json* value = member(key);
    if (value == nullptr) return items;
    if (!value->is_array()) {
      fail(invalid_type(*value, "a sequence"));
      return items;
    }
    for (const auto& element : *value) {
      items.push_back(take<T>(&element, decode));
      if (error_) break;
    }
    return items;
  }

  // Records `message` unless an earlier error is kept.
  void fail(std::string message);
  bool ok() const { return !error_.has_value(); }

  template <typename T>
  std::expected<T, std::string> finish(T value) && {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  // The member, or nullptr after recording why it cannot be read.
  const nlohmann::json* member(std::string_view key);
  // The member when present and not null; nullptr otherwise (no error).
  const nlohmann::json* present(std::string_view key);
  std::size_t variant_index(const nlohmann::json* value, std::span<const std::string_view> names);

  template <typename T, typename Decode>
  T take(const nlohmann::json* value, Decode& decode) {
    if (value == nullptr) return T{};
    std::expected<T, std::string> decoded = decode(*value);
    if (!decoded) {
      fail(std::move(decoded.error()));
      return T{};
    }
    return std::move(*decoded);
  }

  const nlohmann::json* object_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace computer::json_read
