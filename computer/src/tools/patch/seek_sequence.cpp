// Locating hunk lines in a file, from exact to increasingly lenient matching.
#include <algorithm>
#include <string>
#include <vector>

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

// The four ways of comparing lines, strictest first.
enum class Pass { exact, trim_end, trim, punctuation };

// The form of `line` that `pass` compares: two lines are equal in a pass
// exactly when their forms are. A form that has to be built is kept in
// `built`; otherwise the form views `line`.
//
// The punctuation form is normalise_punctuation's text for valid UTF-8. A
// byte that starts no valid sequence is read as U+FFFD, as utf8::decode_one
// reads it, so in this pass any two such bytes are equal.
std::string_view form_of(Pass pass, std::string_view line, std::string& built) {
  switch (pass) {
    case Pass::exact: return line;
    case Pass::trim_end: return utf8::trim_end(line);
    case Pass::trim: return utf8::trim(line);
    case Pass::punctuation: break;
  }
  line = utf8::trim(line);
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(line.begin(), line.end(), is_ascii)) return line;
  built.clear();
  for (std::size_t i = 0; i < line.size();) {
    utf8::CodePoint cp = utf8::decode_one(line.substr(i));
    append_utf8(built, plain_form(cp.value));
    i += cp.length;
  }
  return built;
}

// The first position at or after `first` where the whole (nonempty) pattern
// is equal in `pass`, by Knuth-Morris-Pratt over line forms. Each file line's
// form is built once, and there are at most twice as many comparisons as
// lines scanned and pattern lines, where retrying the pattern at every position
// would take quadratic time on a file and hunk of one repeated line. The
// scan stops at the first match, so a hunk found near the cursor reads only
// the lines up to it.
std::optional<std::size_t> first_match(Pass pass, std::span<const std::string_view> lines,
                                       std::span<const std::string_view> pattern,
                                       std::size_t first) {
  const std::size_t size = pattern.size();
  std::vector<std::string> built(size);
  std::vector<std::string_view> wanted(size);
  for (std::size_t i = 0; i < size; ++i) wanted[i] = form_of(pass, pattern[i], built[i]);

  // border[i]: length of the longest proper prefix of wanted[0..i] that is
  // also a suffix of it; where a partial match fails, the search goes on
  // from that prefix instead of from the next start position.
  std::vector<std::size_t> border(size, 0);
  for (std::size_t i = 1, k = 0; i < size; ++i) {
    while (k > 0 && wanted[i] != wanted[k]) k = border[k - 1];
    if (wanted[i] == wanted[k]) ++k;
    border[i] = k;
  }

  std::string line_built;
  std::size_t matched = 0;
  for (std::size_t at = first; at < lines.size(); ++at) {
    const std::string_view line = form_of(pass, lines[at], line_built);
    while (matched > 0 && line != wanted[matched]) matched = border[matched - 1];
    if (line == wanted[matched]) ++matched;
    if (matched == size) return at + 1 - size;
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

  for (Pass pass : {Pass::exact, Pass::trim_end, Pass::trim, Pass::punctuation}) {
    if (auto at = first_match(pass, lines, pattern, first)) return at;
  }
  return std::nullopt;
}

}  // namespace computer::tools::patch
