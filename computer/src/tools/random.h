// Random version-4 UUIDs for record, command and temporary names.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace computer::tools::random {

// Counts uses of the fallback generator, so that two fallback UUIDs made in
// the same nanosecond still differ.
extern std::atomic<std::uint64_t> COUNTER;

// A random version-4 UUID: 36 characters, lower case, 8-4-4-4-12.
std::string uuid_v4();

// The fallback used when /dev/urandom cannot be read: 16 bytes derived from
// the clock, COUNTER and the process id. Exposed for tests.
std::array<std::uint8_t, 16> fallback_bytes();

// The fallback's mixing for given inputs: the clock in nanoseconds, the
// counter value and the process id. Exposed for tests.
std::array<std::uint8_t, 16> fallback_bytes_from(std::uint64_t nanos, std::uint64_t count, std::uint64_t pid);

// Sets the version and variant bits and formats the bytes.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// True when `text` is a lower-case 8-4-4-4-12 version-4 UUID, as made above.
bool is_uuid_v4(std::string_view text);

}  // namespace computer::tools::random
