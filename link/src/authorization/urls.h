// Server address rules: which URLs the Computer will talk to, and the
// normalised form in which server addresses are used and stored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavik_link::authorization {

// The URL when it is absolute, has a host and no credentials, and is https
// (or http on a loopback host); otherwise the message of the rule it breaks.
std::expected<std::string, std::string> safe_url(std::string_view text);

// safe_url, no query or fragment, normalised, trailing "/" removed.
std::expected<std::string, std::string> server_url(std::string_view text);

}  // namespace tavik_link::authorization
