/*
 * Text helpers for browsing UTF-8 names: lowercasing, substring tests on case-folded names,
 * character counts, natural order and search relevance. Most functions take a fast byte path for
 * pure ASCII text. Otherwise they walk the text one code point at a time with next_char, lowercase
 * each code point through the platform and re-encode it with append_utf8. natural_compare and
 * path_match_score lowercase their inputs first, so case alone never decides an order or a score.
 */
#include "management/browse_text.h"

#include <algorithm>

#include "platform/lowercase.h"
#include "utf8.h"

namespace computer::management::browse {

namespace {

bool is_ascii(std::string_view text) {
  // Any byte of 0x80 or above marks the text as non-ASCII, so a single multibyte character sends
  // the whole text to the slower path.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only A to Z change; the bytes of multibyte sequences are at least 0x80 and pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Encodes a code point by range: U+00E9 is below 0x800 and becomes the two bytes 0xC3 0xA9.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the character at `text[i]`, advancing i; an invalid byte reads as
// U+FFFD so that callers never loop forever on bad input.
char32_t next_char(std::string_view text, std::size_t& i) {
  auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  // The length covers the lead byte and its continuation bytes; zero means no valid sequence
  // starts here, so only one byte is consumed.
  std::size_t length = utf8::valid_sequence_length(text.substr(i));
  if (length == 0) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = utf8::decode_one(text.substr(i, length)).value;
  i += length;
  return c;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

void lowercase_append(std::string_view text, std::string& out) {
  if (is_ascii(text)) {
    for (char c : text) out += ascii_lower(c);
    return;
  }
  // Each code point is lowercased on its own into exactly one code point, though its encoded
  // length may change.
  for (std::size_t i = 0; i < text.size();) append_utf8(platform::to_lower(next_char(text, i)), out);
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  lowercase_append(text, out);
  return out;
}

bool contains_folded(std::string_view text, std::string_view lowered_query, std::string& scratch) {
  // An empty query is contained in every name.
  if (lowered_query.empty()) return true;
  if (!is_ascii(text)) {
    scratch.clear();
    lowercase_append(text, scratch);
    return scratch.find(lowered_query) != std::string::npos;
  }
  // An ASCII name lowercases to ASCII, so it is searched in place.
  if (lowered_query.size() > text.size()) return false;
  const char first = lowered_query[0];
  for (std::size_t i = 0; i + lowered_query.size() <= text.size(); ++i) {
    if (ascii_lower(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < lowered_query.size() && ascii_lower(text[i + k]) == lowered_query[k]) ++k;
    if (k == lowered_query.size()) return true;
  }
  return false;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é", which is two bytes,
  // counts as 1.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

int natural_compare(std::string_view a_text, std::string_view b_text) {
  const std::string a = lowercase(a_text);
  const std::string b = lowercase(b_text);
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    if (i >= a.size() || j >= b.size()) {
      if (i >= a.size() && j >= b.size()) return 0;
      return i >= a.size() ? -1 : 1;
    }
    // Digit runs are compared by value: leading zeros are skipped, a run with more significant
    // digits is larger, and runs of equal length compare digit by digit. For "file9" against
    // "file10", the runs 9 and 10 differ in length, so the result is -1.
    if (is_digit(static_cast<unsigned char>(a[i])) && is_digit(static_cast<unsigned char>(b[j]))) {
      std::size_t a_end = i;
      while (a_end < a.size() && is_digit(static_cast<unsigned char>(a[a_end]))) ++a_end;
      std::size_t b_end = j;
      while (b_end < b.size() && is_digit(static_cast<unsigned char>(b[b_end]))) ++b_end;
      std::size_t a_start = i;
      while (a_start < a_end && a[a_start] == '0') ++a_start;
      std::size_t b_start = j;
      while (b_start < b_end && b[b_start] == '0') ++b_start;
      std::size_t a_digits = a_end - a_start;
      std::size_t b_digits = b_end - b_start;
      if (a_digits != b_digits) return a_digits < b_digits ? -1 : 1;
      int order = std::string_view(a).substr(a_start, a_digits).compare(std::string_view(b).substr(b_start, b_digits));
      if (order != 0) return order < 0 ? -1 : 1;
      // Runs with equal values but different lengths put the shorter run first, so "a1" precedes
      // "a01" and the two are not reported equal.
      if (a_end - i != b_end - j) return a_end - i < b_end - j ? -1 : 1;
      i = a_end;
      j = b_end;
      continue;
    }
    // Outside digit runs, characters compare by code point, which for ASCII matches byte order;
    // when one text ends first, the shorter text comes first.
    char32_t ca = next_char(a, i);
    char32_t cb = next_char(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

double path_match_score(std::string_view relative_path, std::string_view query) {
  std::string slashed(relative_path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string path = lowercase(slashed);
  const std::string lowered_query = lowercase(query);
  std::string_view last = path;
  // last is the part after the final "/", or the whole path when there is none.
  if (std::size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  double bonus = last == lowered_query ? 1.0 : 0.0;
  std::size_t occurrences = 0;
  if (!lowered_query.empty()) {
    // Searching again from the end of each match counts non-overlapping occurrences: "aa" occurs
    // twice in "aaaa", not three times.
    for (std::size_t at = path.find(lowered_query); at != std::string::npos;
         at = path.find(lowered_query, at + lowered_query.size())) {
      ++occurrences;
    }
  }
  std::size_t path_chars = char_count(relative_path);
  // Paths of zero or one character divide by 1, which keeps the score finite for an empty path.
  double length = path_chars < 2 ? 1.0 : static_cast<double>(path_chars);
  return bonus + static_cast<double>(occurrences) * static_cast<double>(char_count(query)) / length;
}

std::string relative_path(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") {
    if (!path.empty() && path[0] == '/') {
      std::size_t start = path.find_first_not_of('/');
      return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
    }
    return std::string(path);
  }
  // The prefix must end at a separator or at the end of the path: under "/a/b", "/a/b/c" gives
  // "c", while "/a/bc" falls through and is returned whole.
  if (path.size() >= root.size() && path.substr(0, root.size()) == root) {
    std::string_view rest = path.substr(root.size());
    if (rest.empty()) return std::string();
    if (rest[0] == '/') {
      std::size_t start = rest.find_first_not_of('/');
      return start == std::string_view::npos ? std::string() : std::string(rest.substr(start));
    }
  }
  return std::string(path);
}

}  // namespace computer::management::browse
