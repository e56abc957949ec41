// The server's view of one HTTP exchange, free of the HTTP library: the
// handlers read an IncomingRequest and answer a Reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

struct Header {
  std::string name;
  std::string value;
};

struct IncomingRequest {
  std::string method;                        // "GET", "POST", ...
  std::string target;                        // as sent: path and query
  std::string path;                          // the path without the query, percent-decoded
  std::map<std::string, std::string> query;  // decoded; a repeated key keeps its last value
  std::vector<Header> headers;               // in the order received
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The query member `key`, if present.
  std::optional<std::string_view> query_value(std::string_view key) const;
};

struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<Header> headers;  // beyond Content-Type and Content-Length
};

// Compact JSON with the given status.
Reply json_reply(unsigned status, const nlohmann::json& value);
// The error shape the Computer reads: {"error": {"code", "message", "retryable"}}.
Reply error_reply(unsigned status, std::string_view code, std::string_view message, bool retryable = false);
// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& value);

// Splits a request target into its decoded path and query members. False
// when the target is not an origin-form path.
bool parse_target(std::string_view target, std::string& path, std::map<std::string, std::string>& query);
// Decodes an application/x-www-form-urlencoded body ("a=1&b=2").
std::map<std::string, std::string> parse_form(std::string_view body);

bool iequals(std::string_view a, std::string_view b);

}  // namespace devserver
