#include "http_client/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "blocking.h"
#include "platform/platform.h"

namespace computer::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Endpoints = std::vector<tcp::endpoint>;

// A peer that vanishes without closing (a sleeping laptop's network, a dead
// route) is noticed within about a minute even on a connection that only
// waits to read, such as the event stream: the first probe after 30 s of
// silence, then one every 10 s, and the third unanswered one fails it.
constexpr int kKeepaliveIdleSeconds = 30;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 3;

// getaddrinfo, run on the blocking pool: the resolver of Asio cannot be
// abandoned while the system call hangs, a job of the pool can.
std::expected<Endpoints, std::string> look_up(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    std::string cause = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    return std::unexpected("failed to look up address information: " + cause);
  }
  Endpoints endpoints;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return std::unexpected("failed to look up address information: no address");
  return endpoints;
}

asio::awaitable<std::expected<Endpoints, std::string>> resolve(Target target) {
  if (target.host_is_ip) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (ec) co_return std::unexpected("invalid IP address: " + target.host);
    co_return Endpoints{tcp::endpoint(address, target.port)};
  }
  auto job = [host = target.host, port = target.port] { return look_up(host, port); };
  auto joined = co_await blocking::spawn(job);
  if (!joined) co_return std::unexpected(joined.error());
  co_return std::move(*joined);
}

// The handshake's error, with the certificate check's own reason when the
// peer's certificate was refused.
std::string handshake_failure(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verified);
  return text;
}

// Binds the TLS session to the host the URL names: SNI and the certificate
// name check for a host name, the address check for an IP address.
std::expected<void, std::string> bind_peer_name(SSL* ssl, const Target& target) {
  if (target.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return std::unexpected("could not set the expected certificate address");
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    return std::unexpected("could not set the expected certificate name");
  }
  return {};
}

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::uint32_t kMaxProxyHeaderBytes = 16 * 1024;

// Asks the proxy on `stream` for a tunnel to `target`. Only the CONNECT line,
// Host and the proxy's own credentials go to the proxy; the request and its
// headers travel inside the tunnel.
asio::awaitable<std::expected<void, std::string>> open_tunnel(beast::tcp_stream& stream, Proxy proxy,
                                                             Target target) {
  namespace http = beast::http;
  const bool v6 = target.host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  if (proxy.authorization) connect.set(http::field::proxy_authorization, *proxy.authorization);
  auto [write_error, written] = co_await http::async_write(stream, connect, kTuple);
  if (write_error) co_return std::unexpected("proxy " + proxy.display + ": " + write_error.message());

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body; what follows is the tunnel
  parser.header_limit(kMaxProxyHeaderBytes);
  auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (read_error) co_return std::unexpected("proxy " + proxy.display + ": " + read_error.message());
  const auto& answer = parser.get();
  const unsigned status = answer.result_int();
  const std::string status_text = std::to_string(status) + " " + std::string(answer.reason());
  // 407 is the standard refusal; some proxies (tinyproxy) answer 401.
  if (status == 407 || status == 401) {
    co_return std::unexpected("proxy " + proxy.display +
                              (proxy.authorization ? " refused its credentials: " : " requires credentials: ") +
                              status_text);
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected("proxy " + proxy.display + " refused the tunnel to " + authority + ": " + status_text);
  }
  // The server speaks only after the client; bytes now would be the proxy's.
  if (buffer.size() != 0) co_return std::unexpected("proxy " + proxy.display + " sent data into the new tunnel");
  co_return std::expected<void, std::string>{};
}

// Where the TCP connection goes: the target itself, or its proxy.
Target first_hop(const Target& target, const Proxy& proxy) {
  Target hop = target;
  hop.host = proxy.host;
  hop.port = proxy.port;
  boost::system::error_code ec;
  (void)asio::ip::make_address(proxy.host, ec);
  hop.host_is_ip = !ec;
  return hop;
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> establish(
    std::shared_ptr<HttpClient::State> client, Target target) {
  const auto& proxy = proxy_for(client->proxies, target.tls, target.host, target.port);
  if (proxy && !*proxy) co_return std::unexpected(proxy->error());
  auto resolving = resolve(proxy ? first_hop(target, **proxy) : target);
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  auto [connect_error, endpoint] = co_await stream.async_connect(*endpoints, kTuple);
  if (connect_error) co_return std::unexpected(connect_error.message());
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  // Best effort like no_delay: a socket without keepalive still works.
  (void)platform::set_tcp_keepalive(stream.socket().native_handle(), kKeepaliveIdleSeconds,
                                    kKeepaliveIntervalSeconds, kKeepaliveProbes);
  if (proxy) {
    auto tunnelling = open_tunnel(stream, **proxy, target);
    auto tunnel = co_await std::move(tunnelling);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }

  PoolKey key{client->id, target.tls, target.host, target.port};
  if (!target.tls) co_return std::make_unique<Connection>(std::move(key), std::move(stream));

  Connection::Tls tls(std::move(stream), client->tls);
  if (auto bound = bind_peer_name(tls.native_handle(), target); !bound) co_return std::unexpected(bound.error());
  auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error) co_return std::unexpected(handshake_failure(handshake_error, tls.native_handle()));
  co_return std::make_unique<Connection>(std::move(key), std::move(tls));
}

}  // namespace

beast::tcp_stream& Connection::lowest_layer() {
  if (auto* plain = std::get_if<Plain>(&stream)) return *plain;
  return beast::get_lowest_layer(std::get<Tls>(stream));
}

bool Connection::looks_reusable() {
  if (buffer.size() != 0) return false;
  auto& socket = lowest_layer().socket();
  if (!socket.is_open()) return false;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char probe = 0;
  socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
  boost::system::error_code restored;
  socket.non_blocking(false, restored);
  // Nothing to read: still open and quiet. Anything else (end of stream, a
  // reset, unexpected bytes such as a TLS close alert) ends its use.
  return ec == asio::error::would_block && !restored;
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> open_connection(
    std::shared_ptr<HttpClient::State> client, Target target) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  deadline.expires_after(client->options.connect_timeout);
  auto establishing = establish(client, std::move(target));
  auto expiring = deadline.async_wait(kTuple);
  auto race = std::move(establishing) || std::move(expiring);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::unexpected("connection timed out");
  auto& made = std::get<0>(first);
  if (made) client->opened.fetch_add(1, std::memory_order_relaxed);
  co_return std::move(made);
}

}  // namespace computer::http_client
