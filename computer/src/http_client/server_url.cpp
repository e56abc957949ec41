#include "http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace computer::http_client {

namespace {

// A plain-HTTP server is accepted only on this machine: the credential must
// not cross a network in clear text.
bool names_loopback_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& view = *parsed;
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      // Only the first byte is tested, so every 127.x.x.x address counts as loopback.
      return view.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return view.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = view.host_name();
      // Lower-cases the host first, so "LocalHost" also matches.
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return host == "localhost";
    }
    default:
      return false;
  }
}

}  // namespace

RequestResult<std::string> normalize_server_url(std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const bool https = trimmed.starts_with("https://");
  const bool http = trimmed.starts_with("http://");
  // The scheme prefixes are compared case-sensitively on the trimmed text, while the error carries
  // the caller's untrimmed input.
  if (!https && !(http && names_loopback_host(trimmed))) {
    return std::unexpected(RequestError::invalid_server_url(std::string(url)));
  }
  return std::string(trimmed);
}

}  // namespace computer::http_client
