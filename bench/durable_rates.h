// Rates of durable writes on the disk under a directory, shared by the ledger
// and serving benchmarks so that both compare against the same floor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "tools/computer_tools.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `body(thread, iteration)` on `threads` threads for `seconds`; returns
// operations per second.
template <typename Body>
double rate(double seconds, int threads, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      long count = 0;
      while (!stop.load(std::memory_order_relaxed)) body(t, count++);
      done += count;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  return static_cast<double>(done.load()) / seconds_since(start);
}

// One bare durable replacement of a 1 KiB file: temporary written, full
// flush, rename, directory flush; what every receipt change costs alone.
inline void durable_replace(const std::string& directory, const std::string& name) {
  static const std::string content(1024, 'r');
  std::string target = directory + "/" + name;
  std::string temporary = target + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + temporary);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die("write");
  if (computer::platform::full_flush(fd) != 0) die("flush");
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) die("rename");
  int parent = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0 || computer::platform::flush_directory(parent) != 0) die("directory flush");
  ::close(parent);
}

inline double raw_durable_write_rate(const std::string& directory, int writers, double seconds) {
  return rate(seconds, writers, [&](int thread, long i) {
    durable_replace(directory, "t" + std::to_string(thread) + "-" + std::to_string(i % 64));
  });
}

// A read_file invocation whose receipt is about 1 KiB.
inline nlohmann::json invocation_event(const std::string& id) {
  return nlohmann::json{{"invocationId", id},
                        {"toolName", "computer.Directory.read_file"},
                        {"threadId", "thread-bench"},
                        {"arguments",
                         {{"path", "src/some/rather/long/path/to/a/source/file.cpp"},
                          {"offset", 1},
                          {"limit", 200},
                          {"receiver", {{"path", "/Users/someone/projects/example"}}},
                          {"note", std::string(400, 'n')}}}};
}

// Whole life cycles through the facade (begin -> settle -> acknowledge, the
// last a move into recorded/) from `callers` threads.
inline double life_cycle_rate(const std::string& directory, int callers, double seconds) {
  computer::tools::ComputerToolsOptions options;
  options.state_directory = directory;
  auto tools = computer::tools::ComputerTools::open(options);
  if (!tools) die(tools.error().message);
  const nlohmann::json outcome =
      computer::tools::error::completed_outcome(nlohmann::json{{"content", std::string(200, 'c')}});
  return rate(seconds, callers, [&](int thread, long i) {
    std::string id = "bench-" + std::to_string(thread) + "-" + std::to_string(i);
    auto payload = computer::tools::ToolExecutionPayload::parse(invocation_event(id));
    if (!payload) die(payload.error().message);
    auto action = (*tools)->begin(*payload);
    if (!action || !std::holds_alternative<computer::tools::action::Execute>(*action)) die("begin " + id);
    if (auto settled = (*tools)->settle(*payload, outcome); !settled) die(settled.error().message);
    if (auto acknowledged = (*tools)->acknowledge(id); !acknowledged) die(acknowledged.error().message);
  });
}

}  // namespace bench
