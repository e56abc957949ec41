// The message of a login server answer with an unexpected status.
#pragma once

#include <cstdint>
#include <string>

namespace tavik_link::authorization {

inline constexpr const char* kLoginExpired = "login expired; run login again";

// 410: kLoginExpired; 429: "too many login requests; try again later";
// otherwise "login server rejected the request (HTTP 404 Not Found)", with
// "<unknown status code>" for a status without a standard reason phrase.
std::string http_error(std::uint16_t status);

}  // namespace tavik_link::authorization
