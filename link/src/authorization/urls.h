// Server address rules: which URLs the Computer will talk to or open, and
// the normalised form in which server addresses are used and stored. Every
// command that takes a server address (login, activate, desktop) judges it
// here, and a refusal names the rule that was broken.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavik_link::authorization {

// Why an address is refused, as a clause ("http is only allowed for loopback
// addresses; use https"), or the URL in its normalised serialisation (path
// kept, "/" for an empty one; query and fragment kept). Accepted: an
// absolute URL with a host and no user name or password, whose scheme is
// https, or http on a loopback host (localhost, 127.0.0.0/8, ::1).
std::expected<std::string, std::string> check_url(std::string_view text);

// check_url, then no query or fragment, normalised, every trailing "/"
// removed; a refusal is the reason alone, as for check_url.
std::expected<std::string, std::string> check_server_url(std::string_view text);

// check_url; a refusal reads "invalid URL: " + the reason.
std::expected<std::string, std::string> safe_url(std::string_view text);

// check_server_url; a refusal reads "invalid server URL: " + the reason.
std::expected<std::string, std::string> server_url(std::string_view text);

}  // namespace tavik_link::authorization
