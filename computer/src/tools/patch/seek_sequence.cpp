// Locating hunk lines in a file, from exact to increasingly lenient matching.
#include "tools/patch.h"
#include "utf8.h"

namespace computer::tools::patch {
namespace {

// The one-for-one replacement of normalise_punctuation.
char32_t plain_form(char32_t c) {
  if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) return U'-';
  if (c >= 0x2018 && c <= 0x201B) return U'\'';
  if (c >= 0x201C && c <= 0x201F) return U'"';
  if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) {
    return U' ';
  }
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// normalise_punctuation(a) == normalise_punctuation(b), without building
// either string: the mapping is one character for one, so comparing the
// mapped characters in step is enough.
bool equal_normalised(std::string_view a, std::string_view b) {
  a = utf8::trim(a);
  b = utf8::trim(b);
  if (a == b) return true;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (static_cast<unsigned char>(a[i]) < 0x80 && static_cast<unsigned char>(b[j]) < 0x80) {
      if (a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    utf8::CodePoint ca = utf8::decode_one(a.substr(i));
    utf8::CodePoint cb = utf8::decode_one(b.substr(j));
    if (plain_form(ca.value) != plain_form(cb.value)) return false;
    i += ca.length;
    j += cb.length;
  }
  return i == a.size() && j == b.size();
}

bool equal_exact(std::string_view a, std::string_view b) { return a == b; }
bool equal_trim_end(std::string_view a, std::string_view b) {
  return utf8::trim_end(a) == utf8::trim_end(b);
}
bool equal_trim(std::string_view a, std::string_view b) { return utf8::trim(a) == utf8::trim(b); }

using LineEqual = bool (*)(std::string_view, std::string_view);

template <LineEqual equal>
std::optional<std::size_t> first_match(std::span<const std::string_view> lines,
                                       std::span<const std::string_view> pattern,
                                       std::size_t first, std::size_t last) {
  for (std::size_t at = first; at <= last; ++at) {
    std::size_t k = 0;
    while (k < pattern.size() && equal(lines[at + k], pattern[k])) ++k;
    if (k == pattern.size()) return at;
  }
  return std::nullopt;
}

}  // namespace

std::string normalise_punctuation(std::string_view text) {
  text = utf8::trim(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    utf8::CodePoint cp = utf8::decode_one(text.substr(i));
    char32_t mapped = plain_form(cp.value);
    if (mapped == cp.value) {
      out.append(text.substr(i, cp.length));
    } else {
      append_utf8(out, mapped);
    }
    i += cp.length;
  }
  return out;
}

std::optional<std::size_t> seek_sequence(std::span<const std::string_view> lines,
                                         std::span<const std::string_view> pattern,
                                         std::size_t start, bool end_of_file) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  if (start > last) return std::nullopt;
  const std::size_t first = end_of_file ? last : start;

  if (auto at = first_match<equal_exact>(lines, pattern, first, last)) return at;
  if (auto at = first_match<equal_trim_end>(lines, pattern, first, last)) return at;
  if (auto at = first_match<equal_trim>(lines, pattern, first, last)) return at;
  return first_match<equal_normalised>(lines, pattern, first, last);
}

}  // namespace computer::tools::patch
