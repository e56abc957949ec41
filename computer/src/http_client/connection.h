// Internal to the HTTP layer: one connection, the parsed address of a
// request, and how connections are made.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "http_client/proxy.h"
#include "http_client/transport.h"

namespace computer::http_client {

// Where a request goes, read from its URL.
struct Target {
  bool tls = false;
  std::string host;         // a name, or an IP address without brackets
  bool host_is_ip = false;  // no SNI for an address; the certificate must name the address
  std::uint16_t port = 0;
  std::string host_header;  // as written in the URL: "[::1]:8443", "example.com"
  std::string path;         // origin form: path and query, at least "/"
  std::string display;      // the URL without credentials, for error texts
};

// The URL's parts, or a text saying why it cannot be used.
std::expected<Target, std::string> parse_target(std::string_view url);

// Connections are pooled per pool, scheme, host and port.
struct PoolKey {
  std::uint64_t pool = 0;
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

struct Connection {
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  Connection(PoolKey key, Plain plain) : key(std::move(key)), stream(std::move(plain)) {}
  Connection(PoolKey key, Tls tls) : key(std::move(key)), stream(std::move(tls)) {}

  boost::beast::tcp_stream& lowest_layer();
  // True when an idle connection shows no sign of having been closed or
  // written to by the peer (it would then not carry another answer).
  bool looks_reusable();

  PoolKey key;
  std::variant<Plain, Tls> stream;
  boost::beast::flat_buffer buffer;  // bytes read past the last parsed message
  std::chrono::steady_clock::time_point idle_since{};
};

// What every copy of one HttpClient shares.
struct HttpClient::State {
  State(std::uint64_t id, ClientOptions options, boost::asio::ssl::context tls, ProxySettings proxies)
      : id(id), options(options), proxies(std::move(proxies)), tls(std::move(tls)) {}

  const std::uint64_t id;
  const ClientOptions options;
  const ProxySettings proxies;  // read from the environment when the client is built
  boost::asio::ssl::context tls;
  std::atomic<std::uint64_t> opened{0};
};

// Opens a connection to `target` within the client's connect limit. The
// error is the cause's text ("Connection refused", "connection timed out",
// a TLS verification failure).
boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> open_connection(
    std::shared_ptr<HttpClient::State> client, Target target);

}  // namespace computer::http_client
