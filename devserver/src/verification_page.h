// The HTML a person sees at the verification address: the sign-in to confirm,
// what became of it, or why a decision was refused. Every text that came
// from a request is escaped here, so callers pass it as it was received.
#pragma once

#include <string>
#include <string_view>

#include "http_message.h"
#include "logins.h"

namespace devserver::verification_html {

std::string html_escape(std::string_view text);

// The confirmation page of a pending login: its code, the machine's name and
// home directory, and Approve / Deny forms carrying the login's form token.
Reply confirm(const Login& login, std::uint64_t seconds_left);
// The page of a login that can no longer be decided (expired, cancelled,
// approved or denied), with `status`.
Reply closed(unsigned status, const Login& login, std::string_view state);
// The page after a decision made here.
Reply decided(const Login& login);
// A page that explains a refusal: `title` and one paragraph.
Reply refusal(unsigned status, std::string_view title, std::string_view message);

}  // namespace devserver::verification_html
