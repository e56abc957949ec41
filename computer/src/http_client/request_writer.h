// Internal to the HTTP layer: a request as it goes out on a connection, its
// head with an in-memory body, or its head followed by a file read from disk
// as it is sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http_client/connection.h"
#include "http_client/transport.h"
#include "tools/error.h"
#include "unique_fd.h"

namespace computer::http_client {

// An open file body. Shared by the request and the file jobs reading it, so
// a job still running after its request was cancelled reads from an open file.
class BodyFile {
 public:
  BodyFile(UniqueFd fd, std::string path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  std::uint64_t size() const { return size_; }
  // The bytes from `offset` on, at most kFileBodyChunk of them (blocking).
  // A file that ends before its declared size is an error.
  tools::ToolResult<std::string> read_chunk(std::uint64_t offset) const;

 private:
  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_;
};

struct Outgoing {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::shared_ptr<const BodyFile> file;  // null without a file body
};

// Why a request could not be written: the network's error (`network` set),
// or a file body that could not be read.
struct WriteFailure {
  boost::system::error_code network;
  std::string text;
};

// The message of `request` for `target`, without its file body (see
// open_body_file). The error says why it cannot be sent: an unknown method, a
// header with CR, LF or NUL, or two bodies.
std::expected<Outgoing, std::string> build_outgoing(const Request& request, const Target& target);

// Opens a file body on the blocking pool: a regular file (not a symbolic
// link) of exactly the declared size. Once per request; every attempt of it
// reads the same open file from its start.
boost::asio::awaitable<std::expected<std::shared_ptr<const BodyFile>, std::string>> open_body_file(FileBody body);

// Writes the head and the body. REQUIRES: `connection` and `outgoing` outlive
// the call (the caller awaits it at once). A failure leaves the connection
// in the middle of a request: the caller must close it.
boost::asio::awaitable<std::expected<void, WriteFailure>> write_request(Connection& connection,
                                                                        const Outgoing& outgoing);

}  // namespace computer::http_client
