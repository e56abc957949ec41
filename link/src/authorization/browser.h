// Opening a link in the user's browser with the system's opener program
// (`open` on macOS, `xdg-open` elsewhere).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace tavik_link::authorization {

inline constexpr std::chrono::seconds kBrowserLimit{5};
inline constexpr const char* kBrowserTimedOut = "browser opening timed out";
inline constexpr const char* kNoBrowser = "could not open a browser";

// Checks `url` with safe_url (its message on failure), then runs the opener
// with the normalised URL as its only argument, standard streams on
// /dev/null, in a process group of its own (so that Ctrl+C in the terminal
// does not reach the browser it starts), from a thread named
// "computer-browser" that reaps it. Waits at most kBrowserLimit for it to
// exit: kBrowserTimedOut; not started or a non-zero exit: kNoBrowser. An
// opener still running after the limit is left to finish; it is reaped when
// it does. Cancellation-safe.
boost::asio::awaitable<std::expected<void, std::string>> open_browser(std::string url);

}  // namespace tavik_link::authorization
