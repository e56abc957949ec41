// The device login flow: start, show the code, open the browser, poll until
// the user decides, save the identity with the login server it came from.
// Used by the login command and by the desktop worker, which brings its
// own display and cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "app_config.h"
#include "authorization/cancelled.h"
#include "authorization/grant.h"
#include "instance.h"

namespace tavik_link::authorization {

inline constexpr const char* kServerRequired = "--server is required: use the Tavik address, not the Vorn address";
inline constexpr const char* kSaveFailed = "could not save Computer configuration";
inline constexpr const char* kConfigurationKept = "existing configuration was kept";
inline constexpr const char* kOpenManually = "; open the link above manually.";
// The cancel request after a failure.
inline constexpr std::chrono::seconds kCancelLimit{3};

struct FlowInputs {
  std::string server;     // the login server as given; empty: the one of the previous login
  std::string home;       // the Computer home directory
  std::string hostname;
  std::string user_home;  // the user's own home directory, as told to the server
  bool no_browser = false;
  bool replace = true;  // config.json is replaced (save) or only created (save_new)
};

// Shows the code and the link; called once, on the flow's thread.
using Display = std::function<void(const AuthorizationInfo&)>;
using FlowResult = std::expected<config::ComputerConfig, std::string>;

// Takes the instance locks of the home on the blocking pool (their error's
// text on failure), then authorize_owned; the locks are held to the end.
boost::asio::awaitable<FlowResult> authorize(FlowInputs inputs, CancelFlag cancel, Display display);

// The flow under locks the caller holds. Nothing is written before the
// user's approval; every failure after a grant with a valid device code
// first cancels that login at the server (3 s, outcome ignored). The
// failure messages are the ones of the flow's modules, and "could not save
// Computer configuration (<cause>); existing configuration was kept".
boost::asio::awaitable<FlowResult> authorize_owned(computer::Ownership ownership, FlowInputs inputs,
                                                   CancelFlag cancel, Display display);

}  // namespace tavik_link::authorization
