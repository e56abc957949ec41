/*
 * Implements the request and reply helpers: case-insensitive header lookup, query lookup, JSON
 * reply building, and Boost.URL parsing of request targets and form bodies into the decoded path
 * and key-value maps that IncomingRequest holds.
 */
#include "http_message.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <cctype>

namespace devserver {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes go through unsigned char because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> IncomingRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> IncomingRequest::query_value(std::string_view key) const {
  // The map's comparator takes std::string, so the key is copied in order to search.
  auto it = query.find(std::string(key));
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply json_reply(unsigned status, const nlohmann::json& value) {
  Reply reply;
  reply.status = status;
  reply.body = dump_json(value);
  return reply;
}

Reply error_reply(unsigned status, std::string_view code, std::string_view message, bool retryable) {
  nlohmann::json error = {{"code", code}, {"message", message}, {"retryable", retryable}};
  return json_reply(status, {{"error", std::move(error)}});
}

namespace {

void collect_params(boost::urls::params_view params, std::map<std::string, std::string>& out) {
  // A repeated key keeps its last value; a key with no equals sign, as in "a&b=1", is stored with
  // an empty value.
  for (auto param : params) out[param.key] = param.has_value ? param.value : std::string();
}

}  // namespace

bool parse_target(std::string_view target, std::string& path, std::map<std::string, std::string>& query) {
  auto url = boost::urls::parse_origin_form(target);
  // On failure, path and query are left as they were.
  if (!url) return false;
  path = url->path();
  query.clear();
  collect_params(url->params(), query);
  return true;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  if (!boost::urls::parse_query(body)) return out;
  // The form encoding writes spaces as "+"; with space_as_plus they decode
  // back. The text was validated above, so this constructor does not throw.
  collect_params(boost::urls::params_view(body, boost::urls::encoding_opts(true)), out);
  return out;
}

}  // namespace devserver
