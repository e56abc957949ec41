#include "authorization/urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace tavik_link::authorization {

namespace {

constexpr const char* kNotAUrl = "the address is not a URL of the form https://host/path";
constexpr const char* kNoHost = "the address must name a host";
constexpr const char* kCredentials = "the address must not carry a user name or password";
constexpr const char* kPlainHttp = "http is only allowed for loopback addresses; use https";
constexpr const char* kOtherScheme = "only https addresses are allowed (http for loopback addresses)";
constexpr const char* kDecorated = "the address must not carry a query or fragment";

bool is_loopback(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = url.host();
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return host == "localhost";
    }
    default: return false;
  }
}

// The parsed, normalised URL, or the reason it is refused. The checks run
// from the most basic up, so the reason given is the first rule broken.
std::expected<boost::urls::url, std::string> parse_checked(std::string_view text) {
  // A URI, not an absolute-URI: a fragment is part of the address, and the
  // server address rules refuse it with a reason of their own.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(kNotAUrl);
  boost::urls::url url(*parsed);
  url.normalize();
  // An empty or default port is not written.
  if (url.has_port() && (url.port().empty() || (url.scheme() == "https" && url.port() == "443") ||
                         (url.scheme() == "http" && url.port() == "80"))) {
    url.remove_port();
  }
  // Special schemes always have a path. (set_path("/") would write "/./"
  // after an authority in this Boost.URL version.)
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  if (url.scheme() != "https" && url.scheme() != "http") return std::unexpected(kOtherScheme);
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(kNoHost);
  // Credentials in an address end up in logs, process listings and stored
  // configuration: refused whatever the scheme.
  if (url.has_userinfo()) return std::unexpected(kCredentials);
  if (url.scheme() == "http" && !is_loopback(url)) return std::unexpected(kPlainHttp);
  return url;
}

}  // namespace

std::expected<std::string, std::string> check_url(std::string_view text) {
  auto url = parse_checked(text);
  if (!url) return std::unexpected(url.error());
  return std::string(url->buffer());
}

std::expected<std::string, std::string> safe_url(std::string_view text) {
  auto url = check_url(text);
  if (!url) return std::unexpected("invalid URL: " + url.error());
  return url;
}

std::expected<std::string, std::string> check_server_url(std::string_view text) {
  auto url = parse_checked(text);
  if (!url) return std::unexpected(url.error());
  // A query or fragment would be glued to every API path after it.
  if (url->has_query() || url->has_fragment()) return std::unexpected(kDecorated);
  std::string serialised(url->buffer());
  while (!serialised.empty() && serialised.back() == '/') serialised.pop_back();
  return serialised;
}

std::expected<std::string, std::string> server_url(std::string_view text) {
  auto url = check_server_url(text);
  if (!url) return std::unexpected("invalid server URL: " + url.error());
  return url;
}

}  // namespace tavik_link::authorization
