// Measures request bodies over loopback: a 64 MiB PUT whose body is a file
// streamed from disk in 64 KiB chunks (one file job per chunk), against the
// same bytes sent from memory. The server reads and discards the body.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The body is 64 MiB, which the file body sends as 1024 chunks of 64 KiB.
constexpr std::size_t kBodySize = 64 * 1024 * 1024;
// The run loop goes kRuns + 1 times and drops the first pass, so 7 timings are kept per variant.
constexpr int kRuns = 7;

// Reads each request's body into a scratch buffer and answers 200.
asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Each body read lands here and is overwritten by the next. It lives in the coroutine frame for
  // the whole connection.
  std::array<char, 256 * 1024> scratch;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // This lifts the parser's default body limit, which would otherwise reject a 64 MiB body.
    parser.body_limit(boost::none);
    auto [head_error, head] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (head_error) co_return;
    while (!parser.is_done()) {
      // The body buffer is re-pointed at the start of scratch on every pass, so earlier bytes are
      // simply overwritten.
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      // need_buffer only means scratch filled before the body ended, so the loop continues. Any
      // other error ends the connection.
      if (ec && ec != http::error::need_buffer) co_return;
    }
    // Version 11 is HTTP/1.1, so the connection stays open for the next request.
    http::response<http::string_body> response(http::status::ok, 11);
    response.body() = "{}";
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // Each connection gets its own detached coroutine on the acceptor's executor, and the accept
    // loop goes straight back to waiting.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// The timing covers both sending the request and reading the whole answer. Any failure ends the
// process rather than recording a bad sample.
asio::awaitable<double> put_once(computer::http_client::HttpClient client, computer::http_client::Request request) {
  auto started = Clock::now();
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    std::fprintf(stderr, "request failed: %s\n", sent.error().c_str());
    std::exit(1);
  }
  // The answer is read with a 1 MiB cap, far more than the two-byte "{}" body.
  auto reading = sent->read_to_end(1 << 20);
  auto body = co_await std::move(reading);
  if (!body || sent->status() != 200) {
    std::fprintf(stderr, "answer failed\n");
    std::exit(1);
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

// The vector is taken by value, so sorting leaves the caller's samples alone. With 7 values this
// returns index 3; with an even count it returns the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  asio::io_context server_io;
  // Port 0 lets the kernel pick a free port, which is read back for the URL.
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/blobs/bench";
  asio::co_spawn(server_io, accept(acceptor), asio::detached);
  // The server runs its own io_context on a separate thread, so its reads never compete with the
  // client's loop.
  std::thread server([&] { server_io.run(); });

  char path_template[] = "/tmp/blob-upload-bench-XXXXXX";
  // mkstemp creates a uniquely named file; it is closed at once because ofstream rewrites it
  // below.
  int fd = ::mkstemp(path_template);
  if (fd < 0) return 1;
  ::close(fd);
  const std::string path = path_template;
  std::string content(kBodySize, '\0');
  // The bytes follow the pattern (i * 131) >> 7, so for i = 1, 2 and 3 they are 1, 2 and 3.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  auto client = computer::http_client::HttpClient::build();
  if (!client) return 1;
  asio::io_context io;
  std::vector<double> streamed;
  std::vector<double> in_memory;
  auto run = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRuns + 1; ++i) {
      // The two requests differ only in which of the last two fields holds the body: a FileBody
      // here, the in-memory string below.
      computer::http_client::Request from_file{"PUT", url, {}, std::nullopt,
                                               computer::http_client::FileBody{path, kBodySize}};
      auto timing = put_once(*client, std::move(from_file));
      double file_seconds = co_await std::move(timing);
      computer::http_client::Request from_memory{"PUT", url, {}, content, std::nullopt};
      auto memory_timing = put_once(*client, std::move(from_memory));
      double memory_seconds = co_await std::move(memory_timing);
      // File and memory sends alternate within each pass, so machine drift touches both alike.
      if (i == 0) continue;  // warm-up: page cache, connection
      streamed.push_back(file_seconds);
      in_memory.push_back(memory_seconds);
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();

  const double mib = static_cast<double>(kBodySize) / (1024.0 * 1024.0);
  std::printf("PUT of %.0f MiB over loopback, median of %d runs (one reused connection):\n", mib, kRuns);
  std::printf("  file body, 64 KiB chunks via blocking::run: %7.1f ms  %7.0f MiB/s\n", median(streamed) * 1e3,
              mib / median(streamed));
  std::printf("  in-memory body:                             %7.1f ms  %7.0f MiB/s\n", median(in_memory) * 1e3,
              mib / median(in_memory));
  std::printf("  connections opened: %llu\n", static_cast<unsigned long long>(client->connections_opened()));

  ::unlink(path.c_str());
  // stop() makes server_io.run() return despite the pending accept, so join() can finish.
  server_io.stop();
  server.join();
  return 0;
}
