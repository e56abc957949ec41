// The poll loop of a device login: asks the login server, at the grant's
// interval, whether the user has decided, until the grant expires.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "authorization/approval.h"
#include "authorization/cancelled.h"
#include "authorization/grant.h"
#include "authorization/post.h"

namespace tavik_link::authorization {

inline constexpr const char* kLoginDenied = "login denied in browser; existing configuration was kept";
inline constexpr const char* kInvalidStatus = "invalid login status response";

// Sleeps for the interval (or what is left of the grant), then posts
// {"deviceCode"} to `poll_url` under a limit of what is left; again while
// the answer is "pending", a 429 or a 5xx, or its body broke off
// (kCouldNotRead). Ends with the approval, or the flow's message:
// kLoginCancelled (the flag, seen during a sleep or a request),
// kLoginExpired (the deadline), kLoginDenied, kInvalidStatus,
// http_error of another status, read_approval's message, or post's.
boost::asio::awaitable<std::expected<Approval, std::string>> poll(LoginClient client, std::string poll_url,
                                                                  Grant grant,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  CancelFlag cancel);

}  // namespace tavik_link::authorization
