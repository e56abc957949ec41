/*
 * Runs a blocking HTTP/1.1 exchange by starting each asynchronous Beast operation and then driving
 * it to completion on a private io_context, with the stream's expiry as the bound for that step.
 * StreamingResponse::open first connects, resolving the name unless the host is an IP literal and
 * adding a verified TLS handshake for https. It then writes the request and reads only the
 * answer's head. next pulls body pieces out of the same parser one read at a time, and send is
 * open followed by next until the body ends. Impl holds the io_context, stream, buffer and parser,
 * and every call after open reuses them.
 */
#include "blocking_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <functional>
#include <variant>

namespace devserver::blocking_http {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using net::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs one asynchronous operation to its end on a private io_context: the
// stream's own time limit (expires_after) bounds it.
template <typename Start>
error_code run(net::io_context& io, Start start) {
  // Starts as would_block so that, if io.run returned without the handler having run, the step
  // does not count as a success.
  error_code result = net::error::would_block;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // run leaves the context stopped once it runs out of work, so without restart every step after
  // the first would return at once.
  io.restart();
  io.run();
  return result;
}

// Gives "step: message", so the caller can tell which step failed, such as "connect: ..." or "TLS
// handshake: ...".
std::string describe(const char* step, const error_code& ec) { return std::string(step) + ": " + ec.message(); }

}  // namespace

std::expected<ServerAddress, std::string> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + std::string(url));
  ServerAddress address;
  if (parsed->scheme() == "https") {
    address.tls = true;
  } else if (parsed->scheme() != "http") {
    return std::unexpected("URL must be http or https: " + std::string(url));
  }
  address.host = parsed->host_address();
  // An IPv6 literal such as [::1] comes back bracketed; dropping the brackets lets make_address in
  // connect read ::1 as an address rather than resolve it as a name.
  if (address.host.starts_with('[') && address.host.ends_with(']')) address.host = address.host.substr(1, address.host.size() - 2);
  if (address.host.empty()) return std::unexpected("URL has no host: " + std::string(url));
  if (!parsed->has_port()) {
    address.port = address.tls ? 443 : 80;
    return address;
  }
  std::string_view port = parsed->port();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume the whole port text, so "80x", an empty port, "0" and "70000" are all
  // rejected.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::unexpected("invalid port in URL: " + std::string(url));
  }
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

// Names match case-insensitively and the first matching header wins, so a repeated header's later
// values are not returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Members are destroyed in reverse order, so the stream goes before tls_context, which it refers
// to, and io, which both use, goes last.
struct StreamingResponse::Impl {
  net::io_context io{1};
  std::optional<net::ssl::context> tls_context;
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  std::vector<Header> headers;

  // Only valid once connect has put a stream in the variant; for monostate std::get would throw.
  beast::tcp_stream& lowest() {
    if (auto* plain = std::get_if<PlainStream>(&stream)) return *plain;
    return beast::get_lowest_layer(std::get<TlsStream>(stream));
  }

  // The operation is a generic lambda, so one body serves both plain and TLS streams; the expiry
  // is reset each time, so each step gets the full limit.
  template <typename F>
  error_code with_stream(std::chrono::milliseconds limit, F operation) {
    lowest().expires_after(limit);
    if (auto* plain = std::get_if<PlainStream>(&stream)) return run(io, [&](auto handler) { operation(*plain, handler); });
    return run(io, [&](auto handler) { operation(std::get<TlsStream>(stream), handler); });
  }

  std::expected<void, std::string> connect(const ServerAddress& server, std::chrono::milliseconds limit) {
    error_code ec;
    error_code not_an_address;
    auto address = net::ip::make_address(server.host, not_an_address);
    const bool is_ip = !not_an_address;
    // With several resolved endpoints, async_connect tries them in order until one connects.
    std::vector<tcp::endpoint> endpoints;
    if (is_ip) {
      endpoints.emplace_back(address, server.port);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(server.host, std::to_string(server.port), ec);
      if (ec) return std::unexpected(describe("resolve", ec));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (!server.tls) {
      stream.emplace<PlainStream>(io);
    } else {
      tls_context.emplace(net::ssl::context::tls_client);
      // verify_peer makes the handshake fail when the server's chain does not lead to a trusted
      // CA.
      tls_context->set_verify_mode(net::ssl::verify_peer);
      if (server.ca_file.empty()) {
        tls_context->set_default_verify_paths(ec);
      } else {
        tls_context->load_verify_file(server.ca_file, ec);
      }
      if (ec) return std::unexpected(describe("load CA", ec));
      auto& tls = stream.emplace<TlsStream>(io, *tls_context);
      // Check the certificate against the host: an IP address or a name.
      X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
      // An IP host is checked against the certificate's IP entries; a name is also sent as SNI and
      // then checked against the certificate's names.
      bool host_set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str()) == 1
                            : (SSL_set_tlsext_host_name(tls.native_handle(), server.host.c_str()) == 1 &&
                               X509_VERIFY_PARAM_set1_host(param, server.host.c_str(), 0) == 1);
      if (!host_set) return std::unexpected("cannot set the TLS host to verify");
    }
    // Connect, handshake, write and head read each get their own limit, so with the 30000 ms
    // default open can take up to about 120 s.
    lowest().expires_after(limit);
    ec = run(io, [&](auto handler) { lowest().async_connect(endpoints, [handler](error_code e, const tcp::endpoint&) { handler(e); }); });
    if (ec) return std::unexpected(describe("connect", ec));
    if (auto* tls = std::get_if<TlsStream>(&stream)) {
      lowest().expires_after(limit);
      ec = run(io, [&](auto handler) { tls->async_handshake(net::ssl::stream_base::client, handler); });
      if (ec) return std::unexpected(describe("TLS handshake", ec));
    }
    return {};
  }

  std::expected<void, std::string> send_head(const ServerAddress& server, const Request& request,
                                             std::chrono::milliseconds limit) {
    http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
    // string_to_verb gives unknown for methods Beast does not list, so the raw text is kept and
    // custom methods still go out.
    if (message.method() == http::verb::unknown) message.method_string(request.method);
    message.set(http::field::host, server.host + ":" + std::to_string(server.port));
    message.set(http::field::user_agent, "tavik-devserver-op");
    // set replaces a field, so a request header named Host or User-Agent overrides the defaults
    // above.
    for (const auto& h : request.headers) message.set(h.name, h.value);
    // Sends Connection: close, since each connection carries one request; a body without a length
    // then ends when the server closes.
    message.keep_alive(false);
    message.body() = request.body;
    message.prepare_payload();
    error_code ec = with_stream(limit, [&](auto& s, auto handler) { http::async_write(s, message, handler); });
    if (ec) return std::unexpected(describe("send", ec));
    // Removes the parser's default body size cap, so long event streams are not cut off.
    parser.body_limit(boost::none);
    // Reads only the head; body bytes that arrived with it stay in buffer for next.
    ec = with_stream(limit, [&](auto& s, auto handler) { http::async_read_header(s, buffer, parser, handler); });
    if (ec) return std::unexpected(describe("read answer", ec));
    // Copied once, so headers() hands back a vector that later reads do not change.
    for (const auto& field : parser.get()) headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return {};
  }
};

StreamingResponse::StreamingResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to move-assign and
// delete it.
StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;
StreamingResponse& StreamingResponse::operator=(StreamingResponse&&) noexcept = default;
StreamingResponse::~StreamingResponse() = default;

// On any failure the local impl is destroyed, taking its socket with it, and the step's message is
// returned.
std::expected<StreamingResponse, std::string> StreamingResponse::open(const ServerAddress& server,
                                                                      const Request& request,
                                                                      std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = impl->connect(server, limit); !connected) return std::unexpected(connected.error());
  if (auto sent = impl->send_head(server, request, limit); !sent) return std::unexpected(sent.error());
  return StreamingResponse(std::move(impl));
}

unsigned StreamingResponse::status() const { return impl_->parser.get().result_int(); }
const std::vector<Header>& StreamingResponse::headers() const { return impl_->headers; }

// Loops because one read may consume only framing, such as a chunk header, and add no body bytes.
std::expected<std::optional<std::string>, std::string> StreamingResponse::next(std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  while (impl.parser.get().body().empty()) {
    if (impl.parser.is_done()) return std::nullopt;
    error_code ec = impl.with_stream(limit, [&](auto& s, auto handler) {
      http::async_read_some(s, impl.buffer, impl.parser, handler);
    });
    // A body that runs until the connection closes ends with end_of_stream; once the parser is
    // done, that is the normal end.
    if (ec == http::error::end_of_stream && impl.parser.is_done()) return std::nullopt;
    if (ec) return std::unexpected(describe("read body", ec));
  }
  // The string body only grows at its end, so taking what is there leaves
  // the parser to append the next piece to an empty string.
  std::string piece = std::move(impl.parser.get().body());
  // A moved-from string's contents are unspecified, so clear makes sure the parser appends to an
  // empty one.
  impl.parser.get().body().clear();
  return piece;
}

std::expected<std::string, std::string> StreamingResponse::read_until(std::string_view marker,
                                                                      std::chrono::milliseconds limit) {
  // received_ keeps everything across calls, so a marker already received returns at once, and
  // each result is the whole body so far; pieces "data: a" then "\n\n" with marker "\n\n" take two
  // reads and return "data: a\n\n".
  while (received_.find(marker) == std::string::npos) {
    auto piece = next(limit);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return std::unexpected("the body ended before \"" + std::string(marker) + "\"");
    received_ += **piece;
  }
  return received_;
}

void StreamingResponse::close() {
  error_code ignored;
  // A shutdown error is ignored, since the peer may already have closed; the socket is closed
  // either way.
  impl_->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->lowest().close();
}

std::expected<Response, std::string> send(const ServerAddress& server, const Request& request,
                                          std::chrono::milliseconds limit) {
  auto open = StreamingResponse::open(server, request, limit);
  if (!open) return std::unexpected(open.error());
  // Starts from the head's status and headers; the body is then built from every piece until next
  // reports the end.
  Response response{open->status(), open->headers(), {}};
  for (;;) {
    auto piece = open->next(limit);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    response.body += **piece;
  }
  return response;
}

}  // namespace devserver::blocking_http
