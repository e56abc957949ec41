#include "utf8.h"

#include <gtest/gtest.h>

namespace computer::utf8 {
namespace {

TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                        // truncated three-byte sequence: one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xED\xA0\x80", r + r + r},            // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                    // overlong
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_lossy(c.input), c.expected) << c.input;
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n host \r"), "host");
  EXPECT_EQ(trim("\xC2\xA0" "x" "\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xE4\xB8\xAD"), 1u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
}

TEST(Utf8, DecodeLossyOwnedKeepsValidBufferAndRepairsInvalid) {
  std::string valid(4096, 'x');
  const char* buffer = valid.data();
  std::string kept = decode_lossy_owned(std::move(valid));
  EXPECT_EQ(kept.data(), buffer);  // moved, not copied
  EXPECT_EQ(decode_lossy_owned("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, Utf16PrefixEndKeepsWholeCharacters) {
  const std::string pair = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string han = "\xE4\xB8\xAD";        // one unit, three bytes
  struct Case {
    std::string text;
    std::size_t units;
    std::size_t expected;
  };
  const Case cases[] = {
      {"abcdef", 3, 3},
      {"ab", 3, 2},                      // shorter than the limit: all of it
      {"ab" + pair + "c", 3, 6},          // pair starts at unit 2: kept whole (4 units)
      {"abc" + pair, 3, 3},               // pair starts at the limit: dropped
      {han + han + han + "x", 2, 6},
      {"abc", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_prefix_end(c.text, c.units), c.expected) << c.text;
}

TEST(Utf8, CharacterBoundaryCuts) {
  std::string text = "a\xE4\xB8\xAD" "b";  // a, 3-byte char, b
  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  EXPECT_EQ(ceil_char_boundary(text, 2), 4u);
  EXPECT_EQ(floor_char_boundary(text, 4), 4u);
  EXPECT_EQ(floor_char_boundary(text, 99), text.size());
}

TEST(Utf8, IsValidChecksEveryByteOfLongAsciiRuns) {
  // Long ASCII runs are skipped a word at a time; a bad byte or a valid
  // multibyte character must be seen at every offset around word edges.
  for (std::size_t offset = 0; offset < 24; ++offset) {
    std::string text(24, 'a');
    EXPECT_TRUE(is_valid(text));
    text[offset] = '\xFF';
    EXPECT_FALSE(is_valid(text)) << offset;
    text.replace(offset, 1, "\xC3\xA9");
    EXPECT_TRUE(is_valid(text)) << offset;
    text.erase(offset + 1, 1);  // a lead byte without its continuation
    EXPECT_FALSE(is_valid(text)) << offset;
  }
}

}  // namespace
}  // namespace computer::utf8
