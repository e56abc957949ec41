// Which proxy, if any, a connection goes through: the conventions of
// HTTPS_PROXY / https_proxy, HTTP_PROXY / http_proxy, ALL_PROXY / all_proxy
// and NO_PROXY / no_proxy. Only HTTP proxies are known; every target is
// reached through a CONNECT tunnel, so the request itself (and the
// Computer's credential in it) never reaches the proxy as a request of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace computer::http_client {

struct Proxy {
  std::string host;  // a name, or an IP address without brackets
  std::uint16_t port = 0;
  // "Basic <base64 of user:password>" when the address carries credentials.
  std::optional<std::string> authorization;
  std::string display;  // "host:port", never the credentials
};

// A proxy address, "http://[user[:password]@]host[:port]" or the same without
// the scheme; the port defaults to 1080. The error says why it cannot be used
// without repeating the address (it may hold a password).
std::expected<Proxy, std::string> parse_proxy(std::string_view address);

struct ProxySettings {
  // What each scheme's variable, or ALL_PROXY, holds; an unusable address is
  // kept as its error so that the requests that would use it fail with it.
  std::optional<std::expected<Proxy, std::string>> http;
  std::optional<std::expected<Proxy, std::string>> https;
  std::vector<std::string> no_proxy;  // lower-case entries, as written
};

// The settings of the process environment: the lower-case variable first,
// then the upper-case one; an empty value counts as unset.
ProxySettings proxy_settings_from_environment();
// The same from a lookup, for tests.
ProxySettings proxy_settings(std::optional<std::string> (*lookup)(const char* name));

// Whether NO_PROXY's entries exempt `host` at `port`: "*" exempts all; an
// entry matches the host itself or any name under it (a leading dot is
// ignored), compared without regard to case; "entry:port" matches that port
// only. IP addresses match exactly (no ranges).
bool bypasses_proxy(const std::vector<std::string>& no_proxy, std::string_view host, std::uint16_t port);

// The proxy for a target, none when it is reached directly.
const std::optional<std::expected<Proxy, std::string>>& proxy_for(const ProxySettings& settings, bool tls,
                                                                   std::string_view host, std::uint16_t port);

}  // namespace computer::http_client
