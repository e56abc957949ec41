// SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace computer {

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace computer
