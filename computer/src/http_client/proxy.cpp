/*
 * Turns the proxy environment variables into ProxySettings and decides for each target whether it
 * is reached through a proxy. parse_proxy reads one address into a host, a port, optional Basic
 * credentials and a display text. proxy_settings picks each scheme's own variable, falling back to
 * the ALL_PROXY pair, and splits NO_PROXY into lower-case entries. proxy_for then asks
 * bypasses_proxy whether to use the scheme's proxy or go direct. An address that cannot be parsed
 * is kept as its error text, so only the requests that would use it fail.
 */
#include "http_client/proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "environment.h"

namespace computer::http_client {

namespace {

// Used when the address names no port, or names an empty one.
constexpr std::uint16_t kDefaultProxyPort = 1080;
// Environment values are small; anything longer is not a proxy address.
constexpr std::size_t kMaxVariableBytes = 64 * 1024;
constexpr std::size_t kMaxNoProxyEntries = 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: "user:pw" has 7 bytes and gives 12
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The buffer is cut to the count EVP_EncodeBlock reports; a negative count gives an empty
  // string.
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

struct Variable {
  const char* name;
  std::string value;
};

std::optional<Variable> first_set(std::optional<std::string> (*lookup)(const char*), const char* lower_name,
                                  const char* upper_name) {
  // The lower-case name is asked first. An empty value counts as unset, so an empty http_proxy
  // falls back to HTTP_PROXY.
  for (const char* name : {lower_name, upper_name}) {
    auto value = lookup(name);
    if (value && !value->empty()) return Variable{name, std::move(*value)};
  }
  return std::nullopt;
}

std::optional<std::expected<Proxy, std::string>> proxy_of(const std::optional<Variable>& variable) {
  if (!variable) return std::nullopt;
  auto parsed = parse_proxy(variable->value);
  // The error names the variable but not its value, which may hold a password.
  if (!parsed) return std::unexpected("invalid proxy address in " + std::string(variable->name) + ": " + parsed.error());
  return std::move(*parsed);
}

bool is_ip_address(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::vector<std::string> split_no_proxy(std::string_view text) {
  std::vector<std::string> entries;
  std::string current;
  auto flush = [&] {
    // Empty pieces from doubled separators are skipped, and entries past kMaxNoProxyEntries are
    // dropped. "Foo.com, .bar" gives "foo.com" and ".bar".
    if (!current.empty() && entries.size() < kMaxNoProxyEntries) entries.push_back(lower(current));
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return entries;
}

// "name", "name:port", "[v6]" or "[v6]:port" as (host, port or 0).
std::pair<std::string_view, std::uint16_t> split_entry(std::string_view entry) {
  std::string_view host = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    // A "[" without a closing "]" leaves the whole entry as the host, matching any port.
    if (close == std::string_view::npos) return {entry, 0};
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
  } else if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  std::uint32_t number = 0;
  for (char c : port) {
    // A non-digit or an overflowing port gives port 0, which bypasses_proxy treats as any port.
    // "example.com:80x" gives ("example.com", 0). The check before each multiply keeps the number
    // below 655360, so it never wraps.
    if (c < '0' || c > '9' || number > 65535) return {host, 0};
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return {host, number > 65535 ? 0 : static_cast<std::uint16_t>(number)};
}

}  // namespace

std::expected<Proxy, std::string> parse_proxy(std::string_view address) {
  if (address.size() > kMaxVariableBytes) return std::unexpected("the address is too long");
  std::string text(address);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("not a URL of the form http://host:port");
  const boost::urls::url_view& view = *parsed;
  if (lower(view.scheme()) != "http") {
    return std::unexpected("only http proxies are supported, not " + std::string(view.scheme()));
  }
  Proxy proxy;
  // IP hosts come without brackets; any other host type, or a missing host, is refused.
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      proxy.host = view.host_address();
      break;
    case boost::urls::host_type::name:
      proxy.host = view.host_name();
      break;
    default:
      return std::unexpected("not a URL of the form http://host:port");
  }
  if (proxy.host.empty()) return std::unexpected("the address has no host");
  proxy.port = kDefaultProxyPort;
  if (view.has_port() && !view.port().empty()) {
    // Read from the text: the parser's number wraps ports past 65535.
    std::uint32_t number = 0;
    for (char c : view.port()) {
      number = number * 10 + static_cast<std::uint32_t>(c - '0');  // the parser admits digits only
      // Checked after each digit, so "99999" is refused at its fifth digit, before the cast could
      // wrap it.
      if (number > 65535) return std::unexpected("invalid port");
    }
    // Port 0 is refused, while an empty port keeps the default 1080.
    if (number == 0) return std::unexpected("invalid port");
    proxy.port = static_cast<std::uint16_t>(number);
  }
  if (view.has_userinfo()) {
    std::string credentials = view.user();
    credentials += ":";
    credentials += view.password();
    proxy.authorization = "Basic " + base64(credentials);
  }
  const bool v6 = view.host_type() == boost::urls::host_type::ipv6;
  // IPv6 hosts are bracketed again for display: "[::1]:1080".
  proxy.display = (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
  return proxy;
}

ProxySettings proxy_settings(std::optional<std::string> (*lookup)(const char* name)) {
  ProxySettings settings;
  auto all = first_set(lookup, "all_proxy", "ALL_PROXY");
  auto http = first_set(lookup, "http_proxy", "HTTP_PROXY");
  auto https = first_set(lookup, "https_proxy", "HTTPS_PROXY");
  // A scheme's own variable wins even when it does not parse; ALL_PROXY is used only when that
  // variable is unset or empty.
  settings.http = proxy_of(http ? http : all);
  settings.https = proxy_of(https ? https : all);
  // A NO_PROXY value over kMaxVariableBytes is ignored entirely, leaving no exemptions.
  if (auto no_proxy = first_set(lookup, "no_proxy", "NO_PROXY"); no_proxy && no_proxy->value.size() <= kMaxVariableBytes) {
    settings.no_proxy = split_no_proxy(no_proxy->value);
  }
  return settings;
}

ProxySettings proxy_settings_from_environment() {
  return proxy_settings([](const char* name) { return environment::var_text(name); });
}

bool bypasses_proxy(const std::vector<std::string>& no_proxy, std::string_view host, std::uint16_t port) {
  const std::string name = lower(host);
  for (const std::string& entry : no_proxy) {
    if (entry == "*") return true;
    auto [pattern, entry_port] = split_entry(entry);
    if (entry_port != 0 && entry_port != port) continue;
    while (pattern.starts_with('.')) pattern.remove_prefix(1);
    while (pattern.starts_with("*.")) pattern.remove_prefix(2);
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    if (is_ip_address(name)) continue;  // addresses have no names under them
    // A suffix matches only at a dot boundary: "api.example.com" matches "example.com", but
    // "badexample.com" does not.
    if (name.size() > pattern.size() && name.ends_with(pattern) && name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

const std::optional<std::expected<Proxy, std::string>>& proxy_for(const ProxySettings& settings, bool tls,
                                                                   std::string_view host, std::uint16_t port) {
  // A static empty optional, so the returned reference stays valid. Any other result refers into
  // settings, which must outlive it.
  static const std::optional<std::expected<Proxy, std::string>> kDirect;
  const auto& chosen = tls ? settings.https : settings.http;
  if (!chosen || bypasses_proxy(settings.no_proxy, host, port)) return kDirect;
  // A proxy kept as an error is returned as is, so a request that is not exempt fails with that
  // error.
  return chosen;
}

}  // namespace computer::http_client
