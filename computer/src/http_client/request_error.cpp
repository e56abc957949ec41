/*
 * Builds and renders the errors of server requests, and classifies an error answer from its status
 * and JSON body. The four factory functions wrap one variant alternative each. is_retryable,
 * display, debug and equality all work on that variant. classify_error reads code, message and
 * retryable from the body's "error" object or from the body itself. It then picks Retryable or
 * Rejected.
 */
#include "http_client/request_error.h"

#include <boost/beast/http/status.hpp>

#include <type_traits>

namespace computer::http_client {

namespace {

// A string as a quoted, escaped literal; invalid UTF-8 shows as U+FFFD.
std::string quoted(const std::string& text) {
  // Compact output with non-ASCII kept as is; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "HTTP 501 Not Implemented": what an answer without a usable error body
// still says; just "HTTP <status>" for a status without a standard phrase.
std::string status_line(std::uint16_t status) {
  namespace http = boost::beast::http;
  std::string line = "HTTP " + std::to_string(status);
  // A status without a standard phrase, such as 599, maps to unknown and leaves just "HTTP 599".
  http::status known = http::int_to_status(status);
  if (known != http::status::unknown) line += " " + std::string(http::obsolete_reason(known));
  return line;
}

std::string string_member(const nlohmann::json& source, const char* key) {
  auto found = source.find(key);
  // A missing member or one of another type reads as empty: "code": 42 gives "".
  if (found == source.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

RequestError RequestError::invalid_server_url(std::string url) {
  return RequestError(InvalidServerUrl{std::move(url)});
}

RequestError RequestError::transport(std::string message) {
  return RequestError(Transport{std::move(message)});
}

RequestError RequestError::rejected(std::uint16_t status, std::string code, std::string message) {
  return RequestError(Rejected{status, std::move(code), std::move(message)});
}

RequestError RequestError::retryable(std::uint16_t status, std::string code, std::string message) {
  return RequestError(Retryable{status, std::move(code), std::move(message)});
}

bool RequestError::is_retryable() const {
  // Every alternative is final except Transport and Retryable.
  return std::holds_alternative<Transport>(value_) || std::holds_alternative<Retryable>(value_);
}

std::string RequestError::display() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, InvalidServerUrl>) {
          return "invalid Computer server URL: " + error.url;
        } else if constexpr (std::is_same_v<T, Transport>) {
          return "Computer transport failure: " + error.message;
        } else {
          // The status line is used only when both fields are empty. With only the code empty, the
          // result is ": busy".
          if (error.code.empty() && error.message.empty()) return status_line(error.status);
          return error.code + ": " + error.message;
        }
      },
      value_);
}

std::string RequestError::debug() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, InvalidServerUrl>) {
          return "InvalidServerUrl(" + quoted(error.url) + ")";
        } else if constexpr (std::is_same_v<T, Transport>) {
          return "Transport(" + quoted(error.message) + ")";
        } else {
          // Only Rejected and Retryable reach this branch, and both have the same fields.
          std::string name = std::is_same_v<T, Rejected> ? "Rejected" : "Retryable";
          return name + " { status: " + std::to_string(error.status) + ", code: " + quoted(error.code) +
                 ", message: " + quoted(error.message) + " }";
        }
      },
      value_);
}

// Equal only for the same alternative with equal fields, so a Rejected and a Retryable with the
// same status differ.
bool operator==(const RequestError& a, const RequestError& b) { return a.value_ == b.value_; }

RequestError classify_error(std::uint16_t status, const nlohmann::json& body) {
  const nlohmann::json* source = &body;
  if (body.is_object()) {
    auto error = body.find("error");
    // An "error" member that is not an object is ignored, and the fields are read from the top
    // level.
    if (error != body.end() && error->is_object()) source = &*error;
  }
  std::string code;
  std::string message;
  bool asks_retry = false;
  // A body that is not an object, such as an array or a string, leaves code and message empty and
  // asks no retry.
  if (source->is_object()) {
    code = string_member(*source, "code");
    message = string_member(*source, "message");
    auto retryable = source->find("retryable");
    // Only a JSON true counts: the string "true" does not.
    asks_retry = retryable != source->end() && retryable->is_boolean() && retryable->get<bool>();
  }
  // Status 500 or above is always retryable, even with "retryable": false. A 429 with "retryable":
  // true is Retryable too, while a 409 without it is Rejected.
  if (status >= 500 || asks_retry) return RequestError::retryable(status, std::move(code), std::move(message));
  return RequestError::rejected(status, std::move(code), std::move(message));
}

}  // namespace computer::http_client
