// Tests of the SHA-256 digests: known vectors, and a digest fed in pieces
// equal to the digest of the whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sha256.h"

namespace {

// The two known digests are those of the empty input and of "abc".
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(computer::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(computer::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data(200'000, '\0');
  // Each byte is the low eight bits of (i * 7919) >> 3. For i = 1 that is 989, which becomes 221
  // once reduced to eight bits.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  const std::string whole = computer::sha256_hex(data);
  // The piece sizes fall around the 64-byte SHA-256 block (63, 64, 65) and also include 1 byte,
  // larger chunks and the whole input at once.
  for (std::size_t piece : std::vector<std::size_t>{1, 63, 64, 65, 4096, 65'536, data.size()}) {
    SCOPED_TRACE(piece);
    computer::Sha256 hash;
    // substr clamps at the end, so the last piece can be shorter. With pieces of 63, 200000 = 63 ×
    // 3174 + 38 leaves a final piece of 38 bytes.
    for (std::size_t at = 0; at < data.size(); at += piece) hash.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(hash.finish_hex(), whole);
  }
}

TEST(Sha256, StartsAfreshAfterFinishing) {
  computer::Sha256 hash;
  // Finishing a hash that was never fed gives the digest of the empty input.
  EXPECT_EQ(hash.finish_hex(), computer::sha256_hex(""));
  hash.update("ab");
  hash.update("c");
  // The "ab" and "c" fed after the first finish_hex hash as "abc", so finishing left no earlier
  // state behind.
  EXPECT_EQ(hash.finish_hex(), computer::sha256_hex("abc"));
  // The moved-to object takes the freshly finished state and hashes "abc" from scratch.
  computer::Sha256 moved = std::move(hash);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), computer::sha256_hex("abc"));
}

}  // namespace
