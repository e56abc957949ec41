#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace computer::utf8 {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// What a lead byte promises: the sequence length (0 when the byte cannot
// start a multi-byte sequence) and the allowed range of the second byte,
// which excludes overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {};
}

// How many bytes from the start of `bytes` follow the lead's promise (at
// least 1, at most lead.length).
std::size_t matched_prefix(std::string_view bytes, const Lead& lead) {
  if (bytes.size() < 2) return 1;
  auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < lead.low || b1 > lead.high) return 1;
  std::size_t i = 2;
  while (i < lead.length && i < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

// Length of the maximal subpart of an ill-formed sequence at the start of
// `bytes`: the longest prefix that could begin a valid sequence, at least 1.
std::size_t invalid_prefix_length(std::string_view bytes) {
  Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  return lead.length == 0 ? 1 : matched_prefix(bytes, lead);
}

}  // namespace

std::size_t valid_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  Lead lead = lead_of(b0);
  if (lead.length == 0) return 0;
  return matched_prefix(bytes, lead) == lead.length ? lead.length : 0;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Skip ASCII eight bytes at a time: most text is mostly ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = valid_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}


std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_lossy_append(bytes, out);
  return out;
}

std::size_t incomplete_tail_length(std::string_view bytes) {
  // A lead byte is never inside another sequence, so the last one within
  // three bytes of the end is where the decoder will stand.
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    std::string_view tail = bytes.substr(bytes.size() - k);
    Lead lead = lead_of(static_cast<unsigned char>(tail[0]));
    if (lead.length == 0) {
      if (is_continuation(static_cast<unsigned char>(tail[0]))) continue;
      return 0;  // ASCII or a byte that never starts a sequence
    }
    return lead.length > k && matched_prefix(tail, lead) == k ? k : 0;
  }
  return 0;
}

void decode_lossy_append(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    // Copy the longest valid run in one piece.
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t n = valid_sequence_length(bytes.substr(i));
      if (n == 0) break;
      i += n;
    }
    out.append(bytes.substr(start, i - start));
    if (i < bytes.size()) {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes.substr(i));
    }
  }
}

std::string decode_lossy_owned(std::string bytes) {
  if (is_valid(bytes)) return bytes;
  return decode_lossy(bytes);
}

CodePoint decode_one(std::string_view text) {
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  // Callers promise valid UTF-8; a broken sequence still never reads past
  // the end: it counts as one replacement character of one byte.
  if (valid_sequence_length(text) == 0) return {0xFFFD, 1};
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i]) & 0x3F); };
  if (b0 < 0xE0) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  if (b0 < 0xF0) return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    CodePoint cp = decode_one(text.substr(i));
    if (!is_white_space(cp.value)) break;
    i += cp.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode_one(text.substr(start, end - start)).value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if (is_continuation(byte)) continue;
    units += byte >= 0xF0 ? 2 : 1;  // four-byte sequences need a surrogate pair
  }
  return units;
}

std::size_t utf16_prefix_end(std::string_view text, std::size_t units) {
  std::size_t before = 0;  // units of the characters before index i
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (is_continuation(byte)) continue;
    if (before >= units) return i;
    before += byte >= 0xF0 ? 2 : 1;
  }
  return text.size();
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index >= text.size()) return index <= text.size();
  return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (!is_char_boundary(text, index)) --index;
  return index;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (!is_char_boundary(text, index)) ++index;
  return index;
}

}  // namespace computer::utf8
