// The cost of the activity journal end to end: the Computer's runtime, in
// this process, serving a real tavik-devserver over loopback (a fresh one
// for each run), with and without a journal (the only difference between
// the two), alternating so that the disk's and the machine's drift falls on
// both.
// - 2,000 small read_file invocations, at most 16 outstanding, per run:
//   invocations per second, from the first event sent to the last
//   settlement seen (this program's clock, the same for both);
// - five rounds of one run each; the medians, and the median of the rounds'
//   ratios (with / without), which the machine's drift between rounds
//   touches least;
// - the journal alone on the same disk: microseconds per line appended
//   (encoding included) from 1 and from 8 threads, and the share of one
//   invocation's time that makes at the measured rate. End-to-end rates on
//   a shared machine drift by tens of percent; this figure does not.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/journal.h"
#include "config.h"
#include "instance.h"
#include "live_computer.h"
#include "runtime.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using bench::call;

constexpr int kInvocations = 2000;
constexpr int kOutstanding = 16;
constexpr int kRounds = 5;

// The devserver alone on a free loopback port, ended with the object.
class Server {
 public:
  explicit Server(const std::string& work) {
    int feed[2];
    if (computer::platform::pipe_cloexec(feed) != 0) bench::die("pipe");
    pid_ = bench::spawn_process({TAVIK_DEVSERVER_BIN, "--port", "0", "--stop-on-stdin-eof"}, {},
                                work + "/server.out", work + "/server.err", feed[0]);
    ::close(feed[0]);
    feed_ = feed[1];
    std::string banner = bench::wait_for(work + "/server.out", "listening on");
    url_ = banner.substr(banner.find("http"));
    url_ = url_.substr(0, url_.find_first_of(" \n"));
    auto address = bench::http::parse_url(url_);
    if (!address) bench::die("bad url " + url_);
    address_ = *address;
  }
  ~Server() {
    ::close(feed_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& url() const { return url_; }
  const bench::http::ServerAddress& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
  std::string url_;
  bench::http::ServerAddress address_;
};

// One Computer home enrolled with the server, served by a runtime on its own
// thread until the object ends.
class Served {
 public:
  Served(const Server& server, const std::string& home, bool journal) {
    std::filesystem::create_directories(home);
    json identity = call(server.address(), "POST", "/operator/computers", json::object());
    computer_id_ = identity["computer_id"];
    std::ofstream(home + "/config.json")
        << json{{"vornServerUrl", server.url()}, {"computerId", computer_id_}, {"credential", identity["credential"]}}
               .dump();
    auto ownership = computer::Ownership::acquire(home);
    if (!ownership) bench::die("cannot take the home's locks: " + ownership.error().message());
    auto config = computer::config::ComputerConfig::load(home);
    if (!config) bench::die("cannot load the configuration: " + config.error().message());
    computer::runtime::RuntimeOptions options;
    if (journal) options.journal = std::make_shared<computer::activity::Journal>(computer::activity::journal_path(home));

    thread_ = std::thread([this, config = std::move(*config), ownership = std::move(*ownership),
                           options = std::move(options)]() mutable {
      auto serve = [&]() -> asio::awaitable<void> {
        auto starting = computer::runtime::ComputerRuntime::start_owned(std::move(config), std::move(ownership),
                                                                         std::move(options));
        auto started = co_await std::move(starting);
        if (!started) bench::die("cannot start: " + started.error().display());
        running_.emplace(std::move(*started));
        ready_.store(true);
        auto stopped = running_->stopped();
        co_await std::move(stopped);
      };
      asio::co_spawn(context_, serve(), [](std::exception_ptr) {});
      context_.run();
      running_.reset();
    });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Served() {
    asio::post(context_, [this] { running_->request_stop(); });
    thread_.join();
  }
  const std::string& computer_id() const { return computer_id_; }

 private:
  std::string computer_id_;
  asio::io_context context_;
  std::optional<computer::runtime::RunningComputer> running_;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// Sends the invocations with at most kOutstanding unsettled; the rate from
// the first event sent to the last settlement seen by this program.
double serve_rate(const Server& server, const Served& served, const std::string& directory, const std::string& tag) {
  json payload_base{{"toolName", "computer.Directory.read_file"},
                    {"threadId", "bench"},
                    {"arguments",
                     {{"self", {{"type", "computer.Directory"},
                                {"state", {{"computerId", served.computer_id()}, {"path", directory}}}}},
                      {"args", {{"path", "small.txt"}}}}}};
  std::uint64_t seen_seq = 0;
  json last = call(server.address(), "GET", "/operator/requests?endpoint=settlements");
  for (const auto& request : last["requests"]) seen_seq = std::max(seen_seq, request["seq"].get<std::uint64_t>());
  int sent = 0, settled = 0;
  const auto started = bench::Clock::now();
  while (settled < kInvocations) {
    while (sent < kInvocations && sent - settled < kOutstanding) {
      json payload = payload_base;
      payload["invocationId"] = tag + "-" + std::to_string(sent++);
      call(server.address(), "POST", "/operator/events",
           {{"computer_id", served.computer_id()}, {"type", "computer.tool.execute"}, {"payload", payload}});
    }
    json seen = call(server.address(), "GET",
                     "/operator/requests?endpoint=settlements&min_count=1&wait_ms=30000&since=" +
                         std::to_string(seen_seq));
    for (const auto& request : seen["requests"]) {
      ++settled;
      seen_seq = std::max(seen_seq, request["seq"].get<std::uint64_t>());
    }
  }
  return kInvocations / bench::seconds_since(started);
}

// Microseconds per line, `threads` appending `each` lines at once.
double append_micros(const std::string& directory, int threads, int each) {
  std::filesystem::create_directories(directory);
  computer::activity::Journal journal(computer::activity::journal_path(directory));
  computer::activity::Entry entry;
  entry.time = "2026-12-13T18:40:00.123Z";
  entry.kind = computer::activity::kinds::kTool;
  entry.name = "computer.Directory.read_file";
  entry.cwd = directory;
  entry.add_path(directory + "/small.txt");
  entry.status = "completed";
  entry.duration_ms = 1;
  auto start = bench::Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      computer::activity::Entry mine = entry;
      for (int i = 0; i < each; ++i) {
        mine.id = "bench-" + std::to_string(t) + "-" + std::to_string(i);
        journal.append(mine);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  return bench::seconds_since(start) * 1e6 / (threads * each);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::string work = std::filesystem::temp_directory_path() / ("journal-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work + "/user");
  std::ofstream(work + "/user/small.txt") << "a small file\n";
  std::vector<double> without, with;
  std::uintmax_t journal_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The order changes from round to round, so that a drift within a round
    // falls on both sides alike.
    for (bool journal : {round % 2 == 1, round % 2 == 0}) {
      {
        std::string tag = (journal ? "on" : "off") + std::to_string(round);
        std::string home = work + "/home-" + tag;
        // A fresh server each run: one that keeps every request of the
        // earlier runs answers more slowly run after run.
        std::filesystem::create_directories(work + "/server-" + tag);
        Server server(work + "/server-" + tag);
        Served served(server, home, journal);
        double rate = serve_rate(server, served, work + "/user", tag);
        (journal ? with : without).push_back(rate);
        if (journal) journal_bytes = std::filesystem::file_size(computer::activity::journal_path(home));
        std::printf("  run %d, journal %-3s: %.0f invocations/s\n", round + 1, journal ? "on" : "off", rate);
      }
    }
  }
  std::printf("serving over loopback, %d read_file invocations, %d outstanding, median of %d runs:\n", kInvocations,
              kOutstanding, kRounds);
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) ratios.push_back(with[round] / without[round]);
  std::printf("  without journal %.0f /s, with journal %.0f /s; with / without: %.3f (median of the rounds' ratios)\n",
              median(without), median(with), median(ratios));
  std::printf("  journal of one run: %ju bytes, %.0f bytes a line\n", journal_bytes,
              static_cast<double>(journal_bytes) / kInvocations);
  double one = append_micros(work + "/alone-1", 1, 20000);
  double eight = append_micros(work + "/alone-8", 8, 5000);
  std::printf("the journal alone: %.2f us a line from 1 thread, %.2f us from 8 threads; at %.0f invocations/s\n",
              one, eight, median(without));
  std::printf("  one line is %.3f%% of an invocation's share of the time\n", 100.0 * one * 1e-6 * median(without));
  std::filesystem::remove_all(work);
  return 0;
}
