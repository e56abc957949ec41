// Internal to the HTTP layer: what a Response holds while its body is read.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <memory>

#include "http_client/connection.h"
#include "http_client/transport.h"

namespace computer::http_client {

struct Response::State {
  explicit State(std::unique_ptr<Connection> connection);

  // The body has been read to its end: the connection goes back to the pool
  // when the answer allows another on it, and is closed otherwise.
  void finish();

  std::unique_ptr<Connection> connection;  // null once pooled or closed
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;
  bool finished = false;
  // Set while a read is under way; a read that was abandoned (cancelled)
  // leaves it set, and the body can then no longer be read.
  bool reading = false;
  // Where the parser puts body bytes before they are handed out.
  std::array<char, 16 * 1024> scratch;
};

}  // namespace computer::http_client
