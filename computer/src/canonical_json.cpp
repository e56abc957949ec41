/*
 * Turns an nlohmann::json value into one fixed text. Writer walks the tree with an explicit stack
 * of frames: scalars go through write_scalar, and strings and keys go through write_string, which
 * checks UTF-8 with first_invalid_byte before append_escaped writes them. Each Writer serves one
 * call to write, collecting output in out_ and the first failure in error_. strict_ decides
 * whether bad UTF-8 and binary or discarded values fail, or become U+FFFD and null. Doubles are
 * spelled by double_text, and text and strict_text are the two entry points.
 */
#include "canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "utf8.h"

namespace computer::canonical_json {

namespace {

using Json = nlohmann::json;

// Writes a string's escapes; the bytes must be valid UTF-8.
void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (byte < 0x20) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
      continue;
    }
    out.push_back(c);  // '/', U+007F and every non-ASCII byte as they are
  }
  out.push_back('"');
}

// The first byte that does not start a valid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_byte(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    if (static_cast<unsigned char>(bytes[index]) < 0x80) {
      ++index;
      continue;
    }
    // A zero length means no valid sequence starts here. Only bytes at or above 0x80 reach this
    // call, so ASCII bytes are never passed to it.
    std::size_t length = utf8::valid_sequence_length(bytes.substr(index));
    if (length == 0) return index;
    index += length;
  }
  return std::nullopt;
}

class Writer {
 public:
  explicit Writer(bool strict) : strict_(strict) {}

  std::expected<std::string, std::string> write(const Json& root) {
    // An explicit stack instead of recursion: a deeply nested request must
    // not exhaust the thread's stack.
    struct Frame {
      const Json* container;
      Json::const_iterator next;
    };
    std::vector<Frame> stack;
    // Writes one value: a scalar in full, or just the opening bracket of an array or object. The
    // container's frame is then pushed so that the loop below writes its members. A false result
    // passes a write_scalar failure up.
    auto open = [&](const Json& value) -> bool {
      if (!write_scalar(value)) return false;
      if (value.is_array() || value.is_object()) {
        out_.push_back(value.is_array() ? '[' : '{');
        stack.push_back(Frame{&value, value.cbegin()});
      }
      return true;
    };
    if (!open(root)) return std::unexpected(error_);
    while (!stack.empty()) {
      Frame& top = stack.back();
      // An exhausted container is closed and popped, which returns control to its parent's next
      // member.
      if (top.next == top.container->cend()) {
        out_.push_back(top.container->is_array() ? ']' : '}');
        stack.pop_back();
        continue;
      }
      // Every member but the first is preceded by a comma. For objects, the key and a colon come
      // before the value.
      if (top.next != top.container->cbegin()) out_.push_back(',');
      if (top.container->is_object()) {
        if (!write_string(top.next.key())) return std::unexpected(error_);
        out_.push_back(':');
      }
      const Json& child = *top.next;
      ++top.next;  // before `open`, which may reallocate the stack
      if (!open(child)) return std::unexpected(error_);
    }
    // The stack is empty only after the root is closed, so out_ holds the whole text. Because out_
    // is moved from, each Writer serves one write.
    return std::move(out_);
  }

 private:
  // Writes anything but arrays and objects; false with error_ set on failure.
  bool write_scalar(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; return true;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return true;
      case Json::value_t::number_integer: append_integer(value.get<std::int64_t>()); return true;
      case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>()); return true;
      case Json::value_t::number_float: out_ += double_text(value.get<double>()); return true;
      case Json::value_t::string: return write_string(value.get_ref<const std::string&>());
      case Json::value_t::array:
      case Json::value_t::object: return true;
      case Json::value_t::binary:
      case Json::value_t::discarded: break;
    }
    // Values that no JSON text produces.
    if (strict_) {
      error_ = "value has no JSON text";
      return false;
    }
    out_ += "null";
    return true;
  }

  template <typename Integer>
  void append_integer(Integer value) {
    // 24 bytes hold any 64-bit integer. The longest is the minimum int64, at 20 characters
    // including its sign.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
  }

  // Keys and strings both pass through here, so a bad key fails or is replaced exactly as a bad
  // string value is.
  bool write_string(std::string_view bytes) {
    std::optional<std::size_t> bad = first_invalid_byte(bytes);
    if (!bad) {
      append_escaped(out_, bytes);
      return true;
    }
    if (!strict_) {
      append_escaped(out_, utf8::decode_lossy(bytes));
      return true;
    }
    char hex[8];
    // Formats the first bad byte. For example, 0xC3 at index 5 gives "invalid UTF-8 byte at index
    // 5: 0xC3".
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[*bad]));
    error_ = "invalid UTF-8 byte at index " + std::to_string(*bad) + ": " + hex;
    return false;
  }

  bool strict_;
  std::string out_;
  std::string error_;
};

}  // namespace

std::string double_text(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back to the same double, in the form
  // d[.ddd]e<exp>; value = 0.d1...dn x 10^p with p = exp + 1.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::string result;
  // The sign is kept apart from the digits. So -0.0 reads as -0e+00, giving digits "0" and p = 1,
  // and comes out as "-0.0".
  if (scientific.front() == '-') {
    result.push_back('-');
    scientific.remove_prefix(1);
  }
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int p = exponent + 1;
  // Take 100.0: to_chars gives 1e+02, so digits are "1", n = 1 and p = 3. The result is "1", then
  // two zeros, then ".0". A p above 16 goes to exponent form instead.
  if (p >= n && p <= 16) {  // integral (zero included: digits "0", p = 1)
    result += digits;
    result.append(static_cast<std::size_t>(p - n), '0');
    result += ".0";
  } else if (p > 0 && p <= 16) {
    // Take 12.34: 1.234e+01 gives digits "1234" and p = 2, so the result is "12" + "." + "34".
    result += digits.substr(0, static_cast<std::size_t>(p));
    result.push_back('.');
    result += digits.substr(static_cast<std::size_t>(p));
  } else if (p > -5 && p <= 0) {
    // Take 0.00001: 1e-05 gives p = -4, so the result is "0.", four zeros, then "1". A p of -5 or
    // lower falls to exponent form.
    result += "0.";
    result.append(static_cast<std::size_t>(-p), '0');
    result += digits;
  } else {
    // Take 1e16: p = 17 is past the plain range. The result is the first digit, any further digits
    // after a point, then e and p - 1 = 16.
    result.push_back(digits.front());
    if (n > 1) {
      result.push_back('.');
      result += digits.substr(1);
    }
    result.push_back('e');
    result += std::to_string(p - 1);
  }
  return result;
}

std::string text(const nlohmann::json& value) {
  // Cannot fail: invalid UTF-8 is replaced and odd values become null.
  return *Writer(false).write(value);
}

std::expected<std::string, std::string> strict_text(const nlohmann::json& value) {
  // Returns the first error met. Whatever out_ held up to that point is discarded along with the
  // Writer.
  return Writer(true).write(value);
}

}  // namespace computer::canonical_json
