/*
 * Turns a Request into an HTTP/1.1 message for one Target and writes it to a plain or TLS
 * connection. build_outgoing checks the method, body and headers and sets Content-Length. When the
 * request has a file body, open_body_file opens the file on the blocking pool and checks it still
 * has the declared size. write_request sends the head first, then the file in chunks. Each chunk
 * is read by read_chunk as a blocking job and written before the next one is read, so at most one
 * chunk is held in memory.
 */
#include "http_client/request_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "blocking.h"
#include "files.h"

namespace computer::http_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Completions yield an (error, size) tuple instead of throwing, so failures come back as values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Message = http::request<http::string_body>;

// CR, LF or NUL in a header would let a value (an event id from the server,
// say) write headers of its own.
bool is_safe_field(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_head(Connection& connection,
                                                                               const Message& message) {
  // The stream variant decides whether the TLS layer encrypts the write; both branches write the
  // same bytes.
  if (auto* plain = std::get_if<Connection::Plain>(&connection.stream)) {
    return http::async_write(*plain, message, kTuple);
  }
  return http::async_write(std::get<Connection::Tls>(connection.stream), message, kTuple);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_bytes(Connection& connection,
                                                                                const std::string& bytes) {
  if (auto* plain = std::get_if<Connection::Plain>(&connection.stream)) {
    return asio::async_write(*plain, asio::buffer(bytes), kTuple);
  }
  return asio::async_write(std::get<Connection::Tls>(connection.stream), asio::buffer(bytes), kTuple);
}

tools::ToolResult<std::shared_ptr<const BodyFile>> open_blocking(const FileBody& body) {
  // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link.
  auto opened = files::open_regular_file(body.path, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    return std::unexpected(
        tools::ToolError::failed("could not open request body file " + body.path + ": " + opened.error().message()));
  }
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) {
    return std::unexpected(tools::ToolError::failed("could not open request body file " + body.path + ": " +
                                                    SysError::last().message()));
  }
  // The head announces body.size as Content-Length, so a file of another size is refused before
  // anything is sent.
  if (static_cast<std::uint64_t>(st.st_size) != body.size) {
    return std::unexpected(tools::ToolError::failed("request body file " + body.path + " holds " +
                                                    std::to_string(st.st_size) + " bytes, not " +
                                                    std::to_string(body.size)));
  }
  return std::make_shared<const BodyFile>(std::move(*opened), body.path, body.size);
}

}  // namespace

tools::ToolResult<std::string> BodyFile::read_chunk(std::uint64_t offset) const {
  // Requires offset no greater than size_. With a 10-byte tail left, the chunk is 10 bytes, not
  // kFileBodyChunk.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kFileBodyChunk, size_ - offset));
  std::string chunk(wanted, '\0');
  std::size_t filled = 0;
  while (filled < wanted) {
    // pread reads at an explicit offset, so it neither uses nor moves the descriptor's file
    // position. Short reads are continued, and EINTR is retried.
    ssize_t n = ::pread(fd_.get(), chunk.data() + filled, wanted - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          tools::ToolError::failed("could not read request body file " + path_ + ": " + SysError::last().message()));
    }
    // End of file before the declared size means the file shrank after it was opened; the error
    // says how far it got.
    if (n == 0) {
      return std::unexpected(tools::ToolError::failed("request body file " + path_ + " ended after " +
                                                      std::to_string(offset + filled) + " of " +
                                                      std::to_string(size_) + " bytes"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return chunk;
}

std::expected<Outgoing, std::string> build_outgoing(const Request& request, const Target& target) {
  http::verb verb = http::string_to_verb(request.method);
  // The method must be a name Beast knows; its text is matched as given.
  if (verb == http::verb::unknown) return std::unexpected("unknown request method " + request.method);
  if (request.body && request.file) return std::unexpected("request has both a body and a file body");
  Outgoing outgoing{Message(verb, target.path, 11), nullptr};
  Message& message = outgoing.message;
  message.set(http::field::host, target.host_header);
  for (const auto& header : request.headers) {
    // Names must be non-empty, and neither names nor values may hold CR, LF or NUL.
    if (header.name.empty() || !is_safe_field(header.name) || !is_safe_field(header.value)) {
      return std::unexpected("invalid header " + header.name);
    }
    // insert adds a field even when the name is already present, so repeated headers are all kept.
    message.insert(header.name, header.value);
  }
  if (request.body) {
    message.body() = *request.body;
    // Sets Content-Length from the string body's size.
    message.prepare_payload();
  }
  // The file's bytes follow the head, which announces them.
  if (request.file) message.content_length(request.file->size);
  return outgoing;
}

asio::awaitable<std::expected<std::shared_ptr<const BodyFile>, std::string>> open_body_file(FileBody body) {
  auto job = [body = std::move(body)] { return open_blocking(body); };
  auto opened = co_await blocking::run(job);
  // A ToolError is reduced to its message text.
  if (!opened) co_return std::unexpected(std::move(opened.error().message));
  co_return std::move(*opened);
}

asio::awaitable<std::expected<void, WriteFailure>> write_request(Connection& connection, const Outgoing& outgoing) {
  auto [head_error, head_written] = co_await write_head(connection, outgoing.message);
  // Nothing of the body is sent when the head fails. The socket's error code and its text are
  // returned.
  if (head_error) co_return std::unexpected(WriteFailure{head_error, head_error.message()});
  if (!outgoing.file) co_return std::expected<void, WriteFailure>();

  const std::shared_ptr<const BodyFile>& file = outgoing.file;
  // A zero-size file skips the loop, so only the head is written.
  for (std::uint64_t offset = 0; offset < file->size();) {
    // One small blocking read per chunk, as a file job: the scheduler's
    // thread never waits on the disk.
    auto job = [file, offset] { return file->read_chunk(offset); };
    auto chunk = co_await blocking::run(job);
    // A file read failure carries an empty error code with the read's message, unlike a socket
    // failure.
    if (!chunk) co_return std::unexpected(WriteFailure{{}, std::move(chunk.error().message)});
    auto [write_error, written] = co_await write_bytes(connection, *chunk);
    if (write_error) co_return std::unexpected(WriteFailure{write_error, write_error.message()});
    // read_chunk returns exactly the bytes it was asked for or an error, so offset reaches
    // file->size() exactly.
    offset += chunk->size();
  }
  co_return std::expected<void, WriteFailure>();
}

}  // namespace computer::http_client
