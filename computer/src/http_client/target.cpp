/*
 * Parses an absolute http or https URL into a Target. The Target holds the TLS flag, the host and
 * whether it is an IP address, the port, the Host header value, the request path and a display
 * form used in error texts. Any other scheme, a missing host or a port that does not fit is an
 * error.
 */
#include "http_client/connection.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace computer::http_client {

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& view = *parsed;

  Target target;
  if (view.scheme() == "https") {
    target.tls = true;
  } else if (view.scheme() != "http") {
    return std::unexpected("URL scheme is not http or https");
  }
  if (!view.has_authority() || view.encoded_host().empty()) return std::unexpected("URL has no host");

  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      target.host = view.host_address();
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      target.host = view.host_name();
      break;
    default:
      return std::unexpected("URL host is not a name or an IP address");
  }

  if (view.has_port() && !view.port().empty()) {
    std::uint16_t port = view.port_number();
    // port_number() is 0 for a port that does not fit in 16 bits.
    if (port == 0) return std::unexpected("invalid URL port");
    target.port = port;
  } else {
    target.port = target.tls ? 443 : 80;
  }

  target.host_header = view.port().empty() ? std::string(view.encoded_host())
                                           : std::string(view.encoded_host_and_port());
  target.path = view.encoded_target();
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  target.display = std::string(view.scheme()) + "://" + target.host_header + target.path;
  return target;
}

}  // namespace computer::http_client
