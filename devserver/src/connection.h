// One accepted connection: an optional TLS handshake, then HTTP/1.1
// requests in turn (keep-alive) until the client closes, an answer closes
// the connection, or an event stream ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server_context.h"

namespace devserver {

// `ctx` and `tls` (null for plain HTTP) outlive every connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& ctx,
                                              boost::asio::ssl::context* tls);

}  // namespace devserver
