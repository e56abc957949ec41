// RequestError: the error of every request to the server, and the rule that
// decides which of them deserve another attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace computer::http_client {

class RequestError {
 public:
  // The server URL was refused; carries the text exactly as the caller gave it.
  struct InvalidServerUrl {
    std::string url;
    friend bool operator==(const InvalidServerUrl&, const InvalidServerUrl&) = default;
  };
  // No usable answer arrived (send or read failed, a caller's time limit, or
  // a body that could not be encoded).
  struct Transport {
    std::string message;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // The server answered with an error that another attempt will not change.
  struct Rejected {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // The server answered with an error worth another attempt.
  struct Retryable {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    friend bool operator==(const Retryable&, const Retryable&) = default;
  };
  using Variant = std::variant<InvalidServerUrl, Transport, Rejected, Retryable>;

  static RequestError invalid_server_url(std::string url);
  static RequestError transport(std::string message);
  static RequestError rejected(std::uint16_t status, std::string code, std::string message);
  static RequestError retryable(std::uint16_t status, std::string code, std::string message);

  const Variant& value() const { return value_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  // Transport and Retryable are worth another attempt; the others are final.
  bool is_retryable() const;

  // "invalid Computer server URL: <url>", "Computer transport failure: <message>",
  // or "<code>: <message>" for an answer of the server; "HTTP <status>
  // <reason phrase>" for one whose code and message are both empty.
  std::string display() const;
  // A rendering for log lines that names the variant and every field, e.g.
  // Rejected { status: 409, code: "conflict", message: "busy" }.
  std::string debug() const;

  friend bool operator==(const RequestError& a, const RequestError& b);

 private:
  explicit RequestError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <typename T>
using RequestResult = std::expected<T, RequestError>;

// The error of a server answer with `status` and JSON `body`: the members
// code, message and retryable are read from `body.error` when that is an
// object, else from `body` itself. Retryable for a status of 500 or more or
// `retryable` true; Rejected otherwise.
RequestError classify_error(std::uint16_t status, const nlohmann::json& body);

}  // namespace computer::http_client
