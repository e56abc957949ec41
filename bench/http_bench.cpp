// Measures the server client over loopback and the event framing:
// - round-trip latency and requests per second of post_receipt against a
//   local keep-alive HTTP server, on one reused connection;
// - the time to frame 10,000 small events with events::take_frame, taken
//   from one buffer and from 16 KiB pieces as they would arrive.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// With as_tuple, async operations yield an (error, value) pair instead of throwing, so serve and
// accept can end with co_return on an error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The warm-up requests are not timed, but their failures still add to trips.failures.
constexpr int kWarmUp = 200;
constexpr int kRequests = 5000;
constexpr int kEvents = 10000;
constexpr int kFramingRuns = 21;

// A keep-alive server that answers every request like a settlement endpoint.
asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // The buffer lives across requests on the connection, so any bytes read past one request are
  // kept for the next.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) co_return;
    // 11 is HTTP/1.1, the version this keep-alive loop answers with.
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"recorded":true})";
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // Each accepted connection gets its own coroutine on the acceptor's executor, and that
    // coroutine's exceptions are dropped.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), [](std::exception_ptr) {});
  }
}

struct RoundTrips {
  std::vector<double> micros;
  double seconds = 0;
  std::uint64_t connections = 0;
  int failures = 0;
};

asio::awaitable<RoundTrips> post_many(computer::http_client::ComputerHttpClient client) {
  nlohmann::json body = {{"invocationId", "4f1c2a8e-0000-4000-8000-000000000000"},
                         {"outcome", {{"result", "ok"}, {"status", "completed"}}}};
  RoundTrips trips;
  for (int i = 0; i < kWarmUp; ++i) {
    auto posting = client.post_receipt("/v1/computer/settlements", body);
    auto answer = co_await std::move(posting);
    if (!answer) ++trips.failures;
  }
  auto all_start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto start = Clock::now();
    auto posting = client.post_receipt("/v1/computer/settlements", body);
    auto answer = co_await std::move(posting);
    // Each timing covers both creating the posting and awaiting it.
    trips.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer) ++trips.failures;
  }
  // seconds covers only the timed loop, warm-up excluded, and feeds the requests-per-second
  // figure.
  trips.seconds = std::chrono::duration<double>(Clock::now() - all_start).count();
  trips.connections = client.client().connections_opened();
  co_return trips;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // The index is p * (n - 1), truncated. With 5,000 values, p = 0.99 gives 4949.01, so index 4949;
  // p = 0.5 gives index 2499. values is taken by value, so sorting leaves the caller's vector
  // unchanged.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void bench_round_trips() {
  asio::io_context server_io;
  // Port 0 lets the system choose a free port, which is read back on the next line to build the
  // client's URL.
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, accept(acceptor), [](std::exception_ptr) {});
  // The server runs its own io_context on a second thread, while the client's io_context runs
  // below on the calling thread.
  std::thread server([&] { server_io.run(); });

  auto client = computer::http_client::ComputerHttpClient::create("http://127.0.0.1:" + std::to_string(port),
                                                                   "bench-credential");
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().display().c_str());
    std::exit(1);
  }
  RoundTrips trips;
  {
    asio::io_context io;
    asio::co_spawn(io, post_many(*client), [&](std::exception_ptr error, RoundTrips result) {
      // An exception from post_many is rethrown here and so leaves io.run().
      if (error) std::rethrow_exception(error);
      trips = std::move(result);
    });
    io.run();
  }
  // accept loops forever, so the server's io_context has to be stopped before its thread can be
  // joined.
  server_io.stop();
  server.join();

  std::printf("post_receipt over loopback (HTTP/1.1, one reused connection, %d requests):\n", kRequests);
  std::printf("  latency: median %.1f us, p90 %.1f us, p99 %.1f us, fastest %.1f us\n", percentile(trips.micros, 0.5),
              percentile(trips.micros, 0.9), percentile(trips.micros, 0.99), percentile(trips.micros, 0.0));
  std::printf("  throughput: %.0f requests/s; connections opened: %llu; failures: %d\n",
              kRequests / trips.seconds, static_cast<unsigned long long>(trips.connections), trips.failures);
}

std::string sample_events() {
  std::string stream;
  for (int i = 0; i < kEvents; ++i) {
    stream += "id: " + std::to_string(i) + "\nevent: message\ndata: {\"type\":\"computer.tool.execute\",\"payload\":" +
              "{\"invocationId\":\"" + std::to_string(i) + "\",\"tool\":\"computer.Command.collect\"}}\n\n";
    // A keep-alive comment follows events 0, 100, 200 and so on. frame_all exits unless exactly
    // kEvents frames are counted, so the run passes only if these comments yield no frames.
    if (i % 100 == 0) stream += ": keep-alive\n\n";
  }
  return stream;
}

// Frames the whole stream, appended in pieces of `piece` bytes (0: at once);
// the time in milliseconds.
double frame_all(const std::string& stream, std::size_t piece) {
  auto start = Clock::now();
  computer::events::EventBuffer buffer;
  int frames = 0;
  // A piece of 0 makes the step the whole stream, so the loop appends once.
  std::size_t step = piece == 0 ? stream.size() : piece;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    // substr clamps the last piece to whatever bytes remain.
    buffer.append(std::string_view(stream).substr(at, step));
    for (;;) {
      auto taken = computer::events::take_frame(buffer);
      // Draining stops on a failure or an empty result. A partial frame stays in the buffer until
      // the next append completes it.
      if (!taken || !*taken) break;
      ++frames;
    }
  }
  double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The time is taken before this check, so the check adds nothing to the figure.
  if (frames != kEvents) {
    std::fprintf(stderr, "framed %d events, expected %d\n", frames, kEvents);
    std::exit(1);
  }
  return millis;
}

void bench_framing() {
  const std::string stream = sample_events();
  std::printf("take_frame of %d small events (%zu bytes, with keep-alive comments), %d runs:\n", kEvents,
              stream.size(), kFramingRuns);
  for (std::size_t piece : {std::size_t(0), std::size_t(16 * 1024)}) {
    std::vector<double> runs;
    for (int run = 0; run < kFramingRuns; ++run) runs.push_back(frame_all(stream, piece));
    double median = percentile(runs, 0.5);
    // Per-event microseconds are median milliseconds × 1000 / 10,000, so a median of 5 ms shows as
    // 0.50 us.
    std::printf("  %-22s median %.2f ms (%.2f us per event), fastest %.2f ms\n",
                piece == 0 ? "one buffer:" : "16 KiB pieces:", median, median * 1000 / kEvents,
                percentile(runs, 0.0));
  }
}

}  // namespace

int main() {
  bench_round_trips();
  bench_framing();
  return 0;
}
