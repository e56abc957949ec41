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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "durable_rates.h"
#include "live_computer.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bench::call;
using bench::percentile;
using bench::ProcessUse;
using bench::use_of;

constexpr int kInvocations = 2000;
constexpr int kOutstanding = 16;
constexpr int kSingles = 200;

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string work = std::filesystem::temp_directory_path() / ("serve-bench-" + std::to_string(::getpid()));
  bench::LiveComputer live(work);
  const auto& server = live.server();
  const std::string& computer_id = live.computer_id();
  const pid_t link_pid = live.link_pid();
  const pid_t server_pid = live.server_pid();
  std::ofstream(work + "/user/small.txt") << "a small file\n";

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
        live.send_event("computer.tool.execute", payload);
        ++sent;
      }
      // Only what arrived since the last look: listing every settlement on
      // each turn would make the server's work grow with the square of the run.
      json seen = call(server, "GET",
                       "/operator/requests?endpoint=settlements&min_count=1&wait_ms=30000&since=" +
                           std::to_string(seen_seq));
      for (const auto& request : seen["requests"]) {
        ++settled;
        seen_seq = std::max(seen_seq, request["seq"].get<std::uint64_t>());
      }
    }
    std::map<std::string, double> queued;
    json events = call(server, "GET", "/operator/events?computer_id=" + computer_id)["computers"][0]["events"];
    for (const auto& event : events) {
      std::string frame = event["frame"];
      json data = json::parse(frame.substr(frame.find("data: ") + 6));
      queued[data["payload"]["invocationId"]] = event["queued_at_us"].get<double>();
    }
    std::vector<double> latencies;
    double begin = 1e300, end = 0;
    json posts = call(server, "GET", "/operator/requests?endpoint=settlements")["requests"];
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

  live.stop();
  std::filesystem::remove_all(work);
  return 0;
}
