// Measures how shell commands are watched:
//  (a) the time from the exit of a command's last process (a background
//      member that prints the wall clock as its last act) to the command's
//      completion being seen, median and p99 over 200 commands;
//  (b) the CPU this process spends watching 32 idle commands for 10 s, once
//      with the shells alive (`sleep 600`) and once with the shells exited
//      and a background `sleep 600` left in each group (a look at the
//      process table every 25 ms).
//
// Usage: command_process_bench [commands for (a), default 200] [seconds for (b), default 10]
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/command_process.h"

namespace {

namespace asio = boost::asio;
using namespace computer::tools;
using namespace computer::tools::command_process;

class Sink : public OutputSink {
 public:
  ToolResult<bool> append(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    data_.append(bytes);
    return true;
  }
  ToolResult<void> close() override { return {}; }
  std::string path() const override { return "/dev/null"; }
  std::uint64_t bytes() const override {
    std::lock_guard lock(mutex_);
    return data_.size();
  }
  std::string data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  mutable std::mutex mutex_;
  std::string data_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "command_process_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Command {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<CommandState> state;
  TaskHandle reaper;
  bool ended() const { return state->completion()->finished() || state->completion()->unknown(); }
};

Command launch(asio::io_context& io, const std::string& text) {
  auto child = spawn(text, "/");
  if (!child) die("spawn: " + child.error().message);
  auto sink = std::make_shared<Sink>();
  auto state = std::make_shared<CommandState>("0f8fad5b-d9cb-469f-a165-70867728950e", "/", sink, false);
  state->attach_tree(child->pid());
  auto reaper = start(io.get_executor(), std::move(*child), state, {});
  return Command{sink, state, std::move(reaper)};
}

template <typename Done>
void run_until(asio::io_context& io, Done done, std::chrono::seconds guard = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) die("timed out");
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void exit_latency(int count) {
  asio::io_context io;
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    // Sleeps of varied length, so that exits fall anywhere between two checks.
    int millis = 20 + (i * 13) % 47;
    char text[128];
    std::snprintf(text, sizeof text, "(sleep 0.%03d; date +%%s%%N) &", millis);
    Command command = launch(io, text);
    run_until(io, [&] { return command.ended(); });
    auto seen = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (!command.state->completion()->finished()) die("command failed");
    long long exited = std::atoll(command.sink->data().c_str());
    if (exited <= 0) die("no timestamp in the output");
    latencies.push_back(static_cast<double>(seen - exited) / 1e6);
    run_until(io, [&] { return command.reaper.done(); });
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  std::printf("exit of the last process -> completion seen, %d commands: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              count, at(0.5), at(0.99), latencies.back());
}

void idle_cpu(const char* label, const std::string& text, int seconds) {
  asio::io_context io;
  std::vector<Command> commands;
  for (int i = 0; i < 32; ++i) commands.push_back(launch(io, text));
  // Let the shells start (and, in the second case, exit).
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  run_until(io, [&] { return std::chrono::steady_clock::now() >= settle; });
  double cpu_before = cpu_seconds();
  auto wall_before = std::chrono::steady_clock::now();
  auto end = wall_before + std::chrono::seconds(seconds);
  run_until(io, [&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds(seconds + 60));
  double cpu = cpu_seconds() - cpu_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  for (auto& command : commands) {
    if (command.ended()) die("an idle command ended");
    command.state->terminate();
  }
  run_until(io, [&] {
    return std::all_of(commands.begin(), commands.end(), [](const Command& c) { return c.ended() && c.reaper.done(); });
  });
  std::printf("32 idle commands (%s) watched for %.1f s: %.3f s CPU, %.2f%% of one core\n", label, wall, cpu,
              100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (count < 1 || seconds < 1) die("usage: command_process_bench [commands] [seconds]");
  exit_latency(count);
  idle_cpu("shell alive: sleep 600", "sleep 600", seconds);
  idle_cpu("shell exited: sleep 600 &", "sleep 600 &", seconds);
  return 0;
}
