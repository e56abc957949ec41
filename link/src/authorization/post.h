// The login HTTP client: JSON POSTs to the login server, each bounded in
// time and in the size of its answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "http_client/transport.h"

namespace tavik_link::authorization {

inline constexpr const char* kCouldNotReach = "could not reach login server";
inline constexpr const char* kCouldNotRead = "could not read login response";
inline constexpr const char* kTooLarge = "login response is too large";
inline constexpr const char* kInvalidServerResponse = "invalid login server response";

// Connection set-up (lookup, connect, TLS handshake).
inline constexpr std::chrono::seconds kLoginConnectLimit{5};
// One request as a whole: sending it, waiting for the answer, reading its body.
inline constexpr std::chrono::seconds kLoginRequestLimit{15};
// The largest answer body read.
inline constexpr std::size_t kMaxLoginAnswer = 65536;

struct LoginAnswer {
  std::uint16_t status = 0;
  // The parsed body of a 2xx answer; null for any other status, whose body
  // is not read: only its status is judged.
  nlohmann::json body;
};

class LoginClient {
 public:
  // The error is "could not initialize login transport".
  static std::expected<LoginClient, std::string> build();

  // POSTs `body` as JSON to `url`; redirects are not followed. Errors, by
  // where they happen: kCouldNotReach (sending, or no answer head, within
  // the request limit), kCouldNotRead (the body broke off or the limit
  // passed while it was read), kTooLarge (over kMaxLoginAnswer bytes),
  // kInvalidServerResponse (a 2xx body that is not JSON; an empty one is
  // not). Cancellation-safe.
  boost::asio::awaitable<std::expected<LoginAnswer, std::string>> post(std::string url,
                                                                        nlohmann::ordered_json body) const;

 private:
  explicit LoginClient(computer::http_client::HttpClient client) : client_(std::move(client)) {}
  computer::http_client::HttpClient client_;
};

}  // namespace tavik_link::authorization
