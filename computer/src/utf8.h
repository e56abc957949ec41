// Small UTF-8 helpers shared by the file tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace computer::utf8 {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it
// does not start with one.
std::size_t valid_sequence_length(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD
// (the Unicode recommended practice).
std::string decode_lossy(std::string_view bytes);
// As decode_lossy, appending to `out`.
void decode_lossy_append(std::string_view bytes, std::string& out);
// How many bytes at the end of `bytes` begin a sequence that more bytes could
// still complete (0 to 3). Decoding the bytes before them and, once the rest
// has arrived, the bytes from them on gives what decoding the whole gives.
std::size_t incomplete_tail_length(std::string_view bytes);
// As decode_lossy, but takes the bytes and hands the same buffer back,
// without a copy, when they are already valid UTF-8.
std::string decode_lossy_owned(std::string bytes);

// The code point at the start of `text` (valid UTF-8) and its length.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint decode_one(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text);

// Byte length of the longest prefix of valid UTF-8 text whose characters each
// start before `units` UTF-16 code units. A character starting inside the
// limit is kept whole, so the prefix holds units + 1 units when it ends with a
// surrogate pair straddling the limit.
std::size_t utf16_prefix_end(std::string_view text, std::size_t units);

bool is_char_boundary(std::string_view text, std::size_t index);
// The largest character boundary <= index (index clamped to the size).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
// The smallest character boundary >= index (index clamped to the size).
std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

}  // namespace computer::utf8
