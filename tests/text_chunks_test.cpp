/*
 * Checks that TextChunks, reading a file descriptor a chunk at a time, gives the same text as
 * decoding the whole file at once. Random mixes of valid and broken UTF-8 are written to one
 * temporary file. Each mix is read back in chunks of 1, 2 and a random 3 to 8 bytes. Every joined
 * result must equal utf8::decode_lossy of the whole file, and every piece must be valid UTF-8. A
 * second test pins utf8::incomplete_tail_length, the count of trailing bytes that more input could
 * still complete.
 */
#include "text_chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support/test_support.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::files {
namespace {

// Everything TextChunks hands out for the file, from its start, joined.
std::string decoded_in_chunks(int fd, std::size_t chunk, bool* pieces_valid) {
  // Every pass reuses the same descriptor, so the offset left by the previous pass is reset to the
  // start first.
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  TextChunks chunks(fd, chunk);
  std::string joined;
  *pieces_valid = true;
  for (;;) {
    auto piece = chunks.next();
    EXPECT_TRUE(piece);
    // An empty piece marks the end of the file; a failed next() is reported by the EXPECT above
    // and also ends the loop so it cannot spin.
    if (!piece || piece->empty()) break;
    *pieces_valid = *pieces_valid && utf8::is_valid(*piece);
    joined.append(*piece);
  }
  return joined;
}

TEST(TextChunks, DecodesAsTheWholeFileDecodes) {
  // Valid characters of every length, lone continuations, overlong and
  // surrogate forms, sequences cut short, and bytes that never start one.
  const std::string pieces[] = {"a",          "\n",         "\xC3\xA9",     "\xE4\xB8\xAD",
                                "\xF0\x9F\x98\x80", "\x80",       "\xBF",         "\xC0\xAF",
                                "\xE0\x80",   "\xED\xA0\x80", "\xF4\x90\x80", "\xF0\x9F\x98",
                                "\xE4\xB8",   "\xC3",       "\xFF",         "\xF8"};
  std::mt19937 random(99);
  test_support::TempDir dir;
  UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  for (int round = 0; round < 3'000; ++round) {
    std::string bytes;
    // Lengths run from 0 to 39, and a piece may add up to 4 bytes, so a file can reach 42 bytes
    // (39 minus 1, plus 4).
    std::size_t length = random() % 40;
    while (bytes.size() < length) bytes += pieces[random() % std::size(pieces)];
    ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const std::string expected = utf8::decode_lossy(bytes);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3} + random() % 6}) {
      bool pieces_valid = false;
      EXPECT_EQ(decoded_in_chunks(fd.get(), chunk, &pieces_valid), expected)
          << "chunk " << chunk << ", " << testing::PrintToString(bytes);
      EXPECT_TRUE(pieces_valid);
    }
  }
}

TEST(TextChunks, HoldsBackOnlyWhatMoreBytesCouldComplete) {
  struct Case {
    std::string bytes;
    std::size_t held;
  };
  // Cut-short sequences are held back; overlong, surrogate and out-of-range forms, lone
  // continuations and bytes that never start a sequence are final and hold 0.
  const Case cases[] = {
      {"", 0},           {"a", 0},          {"\xC3", 1},         {"a\xE4\xB8", 2},
      {"\xF0\x9F\x98", 3}, {"\xF0\x9F", 2},  {"\xE4\xB8\xAD", 0}, {"\xE0\x80", 0},  // overlong: final
      {"\xED\xA0", 0},   {"\xF4\x90", 0},   {"\x80", 0},         {"\xFF", 0},
      {"\xC3\xA9\xC3", 1}, {"\xF0\x9F\x98\x80", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::incomplete_tail_length(c.bytes), c.held) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace computer::files
