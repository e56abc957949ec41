#include "http_client/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> establish(
    std::shared_ptr<HttpClient::State> client, Target target) {
  auto resolving = resolve(target);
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
