/*
 * Makes version-4 UUIDs from 16 bytes of /dev/urandom or, when that cannot be opened or read in
 * full, from the clock, a shared counter and the process id mixed by xorshift. format_uuid_v4 sets
 * the version and variant bits and writes hex, and is_uuid_v4 accepts the lower-case layout it
 * writes.
 */
#include "tools/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>

#include "unique_fd.h"

namespace computer::tools::random {

// Bumped with relaxed ordering: only distinct values matter, not their order against other memory.
std::atomic<std::uint64_t> COUNTER{0};

namespace {

bool read_urandom(std::array<std::uint8_t, 16>& bytes) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    // A read interrupted by a signal is retried; end of file or another error makes the caller
    // fall back.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t xorshift(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

void store_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, 16> fallback_bytes_from(std::uint64_t nanos, std::uint64_t count, std::uint64_t pid) {
  std::uint64_t s = nanos ^ 0x9e3779b97f4a7c15ULL;
  // The counter and pid are rotated by different amounts, so their low bits land in different
  // places of the state.
  s = s ^ std::rotl(count, 17) ^ std::rotl(pid, 41);
  std::array<std::uint8_t, 16> bytes{};
  // Each xorshift call advances s, so the second half is the next step, not a copy of the first.
  store_le(bytes.data(), xorshift(s));
  store_le(bytes.data() + 8, xorshift(s));
  return bytes;
}

std::array<std::uint8_t, 16> fallback_bytes() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t count = COUNTER.fetch_add(1, std::memory_order_relaxed);
  return fallback_bytes_from(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, count,
                             static_cast<std::uint64_t>(::getpid()));
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  // High nibble 4 of byte 6 marks version 4; top bits 10 of byte 8 mark the variant, which is why
  // text[19] is 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23, the ones
    // is_uuid_v4 checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!read_urandom(bytes)) bytes = fallback_bytes();
  return format_uuid_v4(bytes);
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  if (text[14] != '4') return false;
  char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

}  // namespace computer::tools::random
