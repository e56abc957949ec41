// Serving end to end over loopback: the real tavik-link (run, no tray)
// against the real tavik-devserver.
// - 2,000 small read_file invocations, at most 16 outstanding: invocations
//   per second, and the median and 99th percentile of the latency from the
//   event being queued at the server to its settlement arriving there (both
//   stamped by the server);
// - next to it, measured in the same run on the same disk: the facade's own
//   life-cycle rate with 16 callers (begin -> settle -> acknowledge), and the
//   raw rate of bare durable replacements with 16 writers;
// - one invocation at a time: the median and 99th percentile of the same
//   latency, next to the time of three bare durable replacements (the
//   receipt's three changes) in a row;
// - the resident memory and CPU time of an idle `run` over 60 s (argument 1
//   changes the seconds).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking_http.h"
#include "durable_rates.h"
#include "platform/platform.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace http = devserver::blocking_http;

constexpr int kInvocations = 2000;
constexpr int kOutstanding = 16;
constexpr int kSingles = 200;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "serve_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err, int stdin_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start " + args[0]);
  return pid;
}

std::string wait_for(const std::string& file, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    std::string contents = slurp(file);
    if (contents.find(text) != std::string::npos) return contents;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("timed out waiting for '" + text + "' in " + file + ": " + slurp(file));
}

json call(const http::ServerAddress& server, const std::string& method, const std::string& target,
          const json& body = nullptr) {
  http::Request request{method, target, {}, {}};
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  auto answer = http::send(server, request, std::chrono::seconds(60));
  if (!answer || answer->status / 100 != 2) fail(method + " " + target + " failed");
  return json::parse(answer->body);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct ProcessUse {
  double cpu_seconds;
  long rss_kib;
};

ProcessUse use_of(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) all.push_back(field);
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 here).
  double ticks = std::stod(all.at(11)) + std::stod(all.at(12));
  long rss = 0;
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)), rss};
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string work = std::filesystem::temp_directory_path() / ("serve-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work + "/user");
  std::filesystem::create_directories(work + "/computer");

  // The server ends when our end of its standard input closes.
  int feed[2];
  if (computer::platform::pipe_cloexec(feed) != 0) fail("pipe");
  pid_t server_pid = spawn({TAVIK_DEVSERVER_BIN, "--port", "0", "--stop-on-stdin-eof"}, {}, work + "/server.out",
                           work + "/server.err", feed[0]);
  ::close(feed[0]);
  std::string banner = wait_for(work + "/server.out", "listening on");
  std::string url = banner.substr(banner.find("http"));
  url = url.substr(0, url.find_first_of(" \n"));
  auto server = http::parse_url(url);
  if (!server) fail("bad url " + url);

  json identity = call(*server, "POST", "/operator/computers", json::object());
  std::string computer_id = identity["computer_id"];
  std::ofstream(work + "/computer/config.json")
      << json{{"vornServerUrl", url}, {"computerId", computer_id}, {"credential", identity["credential"]}}.dump();
  std::ofstream(work + "/user/small.txt") << "a small file\n";

  pid_t link_pid = spawn({TAVIK_LINK_BIN, "run", "--home", work + "/computer"},
                         {"HOME=" + work + "/user", "TAVIK_COMPUTER_NO_TRAY=1"}, work + "/link.out",
                         work + "/link.err");
  wait_for(work + "/link.err", "is serving");

  json payload_base{{"toolName", "computer.Directory.read_file"},
                    {"threadId", "bench"},
                    {"arguments",
                     {{"self", {{"type", "computer.Directory"},
                                {"state", {{"computerId", computer_id}, {"path", work + "/user"}}}}},
                      {"args", {{"path", "small.txt"}}}}}};
  int sent = 0;
  std::uint64_t seen_seq = 0;  // the last settlement request looked at
  // Sends `count` invocations with at most `outstanding` unsettled; returns
  // the latencies (ms) and the rate of those invocations.
  auto serve = [&](int count, int outstanding) {
    const int first_id = sent;
    int settled = sent;
    while (settled < first_id + count) {
      while (sent < first_id + count && sent - settled < outstanding) {
        json payload = payload_base;
        payload["invocationId"] = "bench-" + std::to_string(sent);
        call(*server, "POST", "/operator/events",
             {{"computer_id", computer_id}, {"type", "computer.tool.execute"}, {"payload", payload}});
        ++sent;
      }
      // Only what arrived since the last look: listing every settlement on
      // each turn would make the server's work grow with the square of the run.
      json seen = call(*server, "GET",
                       "/operator/requests?endpoint=settlements&min_count=1&wait_ms=30000&since=" +
                           std::to_string(seen_seq));
      for (const auto& request : seen["requests"]) {
        ++settled;
        seen_seq = std::max(seen_seq, request["seq"].get<std::uint64_t>());
      }
    }
    std::map<std::string, double> queued;
    json events = call(*server, "GET", "/operator/events?computer_id=" + computer_id)["computers"][0]["events"];
    for (const auto& event : events) {
      std::string frame = event["frame"];
      json data = json::parse(frame.substr(frame.find("data: ") + 6));
      queued[data["payload"]["invocationId"]] = event["queued_at_us"].get<double>();
    }
    std::vector<double> latencies;
    double begin = 1e300, end = 0;
    json posts = call(*server, "GET", "/operator/requests?endpoint=settlements")["requests"];
    std::map<std::string, bool> counted;
    for (const auto& post : posts) {
      std::string id = post["json"]["invocation_id"];
      int number = std::stoi(id.substr(id.find('-') + 1));
      if (number < first_id || counted[id]) continue;
      counted[id] = true;
      double at = post["received_at_us"].get<double>();
      latencies.push_back((at - queued[id]) / 1000.0);
      begin = std::min(begin, queued[id]);
      end = std::max(end, at);
    }
    double per_second = static_cast<double>(latencies.size()) / ((end - begin) / 1e6);
    return std::make_pair(latencies, per_second);
  };

  ProcessUse link_before = use_of(link_pid);
  ProcessUse server_before = use_of(server_pid);
  auto serve_start = Clock::now();
  auto [latencies, rate] = serve(kInvocations, kOutstanding);
  double serve_seconds = std::chrono::duration<double>(Clock::now() - serve_start).count();
  double link_cpu = use_of(link_pid).cpu_seconds - link_before.cpu_seconds;
  double server_cpu = use_of(server_pid).cpu_seconds - server_before.cpu_seconds;
  std::string scratch = work + "/scratch";
  std::filesystem::create_directories(scratch);
  double cycles = bench::life_cycle_rate(scratch + "/executions", kOutstanding, 3.0);
  double raw = bench::raw_durable_write_rate(scratch, kOutstanding, 3.0);
  std::printf("serving over loopback, %d read_file invocations, %d outstanding:\n", kInvocations, kOutstanding);
  std::printf("  %.0f invocations/s; latency queued->settled median %.2f ms, p99 %.2f ms\n", rate,
              percentile(latencies, 0.5), percentile(latencies, 0.99));
  std::printf("  CPU over the %.1f s: tavik-link %.1f s, tavik-devserver %.1f s (2 cores shared with this program)\n",
              serve_seconds, link_cpu, server_cpu);
  std::printf("  facade life cycles, %d callers, same disk: %.0f /s (end to end / facade = %.2f)\n", kOutstanding,
              cycles, rate / cycles);
  std::printf("  bare durable replacements, %d writers: %.0f /s (facade / raw = %.2f)\n", kOutstanding, raw,
              cycles / raw);

  auto [single, single_rate] = serve(kSingles, 1);
  std::vector<double> floors;
  for (int i = 0; i < kSingles; ++i) {
    auto start = bench::Clock::now();
    for (int k = 0; k < 3; ++k) bench::durable_replace(scratch, "floor-" + std::to_string(k));
    floors.push_back(1000.0 * bench::seconds_since(start));
  }
  double floor = percentile(floors, 0.5);
  std::printf("one invocation at a time, %d invocations: latency median %.2f ms, p99 %.2f ms (%.0f /s)\n",
              kSingles, percentile(single, 0.5), percentile(single, 0.99), single_rate);
  std::printf("  three bare durable replacements in a row: median %.2f ms (median latency / that = %.2f)\n", floor,
              percentile(single, 0.5) / floor);

  // Idle: nothing arrives; only keep-alive comments and the outboxes' scans.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ProcessUse before = use_of(link_pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  ProcessUse after = use_of(link_pid);
  std::printf("idle run over %d s: resident %ld KiB, CPU %.3f s (%.3f%%)\n", idle_seconds, after.rss_kib,
              after.cpu_seconds - before.cpu_seconds,
              100.0 * (after.cpu_seconds - before.cpu_seconds) / idle_seconds);

  ::kill(link_pid, SIGTERM);
  int status = 0;
  ::waitpid(link_pid, &status, 0);
  ::close(feed[1]);
  ::waitpid(server_pid, &status, 0);
  std::filesystem::remove_all(work);
  return 0;
}
