#include "authorization/urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace tavik_link::authorization {

namespace {

constexpr const char* kInvalid = "invalid server URL";
constexpr const char* kUnsafe =
    "use HTTPS (HTTP is allowed only for loopback development); URL credentials are not allowed";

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

std::expected<boost::urls::url, std::string> parse_safe(std::string_view text) {
  // A URI, not an absolute-URI: a fragment is part of the address, and the
  // server address rules refuse it with a message of their own.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(kInvalid);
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
  bool has_host = url.has_authority() && !url.encoded_host().empty();
  bool scheme_ok = url.scheme() == "https" || (url.scheme() == "http" && has_host && is_loopback(url));
  if (!has_host || url.has_userinfo() || !scheme_ok) return std::unexpected(kUnsafe);
  return url;
}

}  // namespace

std::expected<std::string, std::string> safe_url(std::string_view text) {
  auto url = parse_safe(text);
  if (!url) return std::unexpected(url.error());
  return std::string(url->buffer());
}

std::expected<std::string, std::string> server_url(std::string_view text) {
  auto url = parse_safe(text);
  if (!url) return std::unexpected(url.error());
  if (url->has_query() || url->has_fragment()) {
    return std::unexpected("server URL must not contain a query or fragment");
  }
  std::string serialised(url->buffer());
  while (!serialised.empty() && serialised.back() == '/') serialised.pop_back();
  return serialised;
}

}  // namespace tavik_link::authorization
