// Measures the execution ledger against the disk it writes to:
//  (a) the raw rate of durable small writes (1 KiB to a temporary file, full
//      flush, rename) from 2 threads in one directory;
//  (b) the rate of whole invocation life cycles (begin -> settle ->
//      acknowledge through ComputerTools) from 2 concurrent callers, and the
//      ratio b/a (a life cycle makes two durable writes, so about 0.5 is the ceiling);
//  (c) ExecutionLedger::open and the outbox recovery over 10,000 receipts.
//
// Usage: ledger_bench [seconds per rate measurement, default 3] [directory, default $TMPDIR]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tools/computer_tools.h"
#include "tools/execution_ledger.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace ledger = computer::tools::execution_ledger;

constexpr int kThreads = 2;  // writers in (a) and callers in (b)
constexpr int kRecoveryReceipts = 10'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ledger_bench: %s\n", what.c_str());
  std::exit(1);
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent) {
    std::string pattern = parent + "/ledger-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a directory in " + parent);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `body(thread, iteration)` on `threads` threads for `duration`; returns
// operations per second.
template <typename Body>
double rate(double duration, Body body, int thread_count = kThreads) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      long count = 0;
      while (!stop.load(std::memory_order_relaxed)) body(t, count++);
      done += count;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  stop = true;
  for (auto& thread : threads) thread.join();
  return static_cast<double>(done.load()) / seconds_since(start);
}

// (a) The same steps as a receipt write, without anything of the ledger.
double raw_durable_write_rate(const std::string& directory, double duration, int threads) {
  const std::string content(1024, 'r');
  return rate(
      duration,
      [&](int thread, long i) {
        std::string target =
            directory + "/t" + std::to_string(thread) + "-" + std::to_string(i % 64);
        std::string temporary = target + ".tmp";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fail("open " + temporary);
        if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
          fail("write");
        }
        if (computer::platform::full_flush(fd) != 0) fail("flush");
        ::close(fd);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename");
      },
      threads);
}

// A read_file invocation whose receipt is about 1 KiB.
json invocation_event(const std::string& id) {
  return json{{"invocationId", id},
              {"toolName", "computer.Directory.read_file"},
              {"threadId", "thread-bench"},
              {"appId", "app-bench"},
              {"generation", 3},
              {"token", "token-bench"},
              {"arguments",
               {{"path", "src/some/rather/long/path/to/a/source/file.cpp"},
                {"offset", 1},
                {"limit", 200},
                {"receiver", {{"path", "/Users/someone/projects/example"}}},
                {"note", std::string(400, 'n')}}}};
}

// (b) Whole life cycles through the facade.
double life_cycle_rate(const std::string& directory, double duration) {
  computer::tools::ComputerToolsOptions options;
  options.state_directory = directory;
  auto tools = computer::tools::ComputerTools::open(options);
  if (!tools) fail(tools.error().message);
  const json outcome =
      computer::tools::error::completed_outcome(json{{"content", std::string(200, 'c')}});
  return rate(duration, [&](int thread, long i) {
    std::string id = "bench-" + std::to_string(thread) + "-" + std::to_string(i);
    auto payload = computer::tools::ToolExecutionPayload::parse(invocation_event(id));
    if (!payload) fail(payload.error().message);
    auto action = (*tools)->begin(*payload);
    if (!action || !std::holds_alternative<computer::tools::action::Execute>(*action)) {
      fail("begin did not ask to execute " + id);
    }
    if (auto settled = (*tools)->settle(*payload, outcome); !settled) fail(settled.error().message);
    if (auto acknowledged = (*tools)->acknowledge(id); !acknowledged) {
      fail(acknowledged.error().message);
    }
  });
}

// (c) Receipts left running by a dead process; written plainly (the setup
// need not be durable).
void write_running_receipts(const std::string& directory, int count) {
  if (!ledger::create_private_directory(directory)) fail("create " + directory);
  for (int i = 0; i < count; ++i) {
    std::string id = "recover-" + std::to_string(i);
    ledger::Receipt receipt;
    receipt.invocation_id = id;
    receipt.tool_name = "computer.Directory.read_file";
    receipt.request = invocation_event(id);
    receipt.fingerprint = ledger::fingerprint(receipt.request);
    auto text = ledger::encode(receipt);
    if (!text) fail(text.error().message);
    std::ofstream(directory + "/" + ledger::receipt_file_name(id)) << *text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double duration = argc > 1 ? std::atof(argv[1]) : 3.0;
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp");
  std::printf("directory: %s, %d threads, %.1f s per rate\n", parent.c_str(), kThreads, duration);

  double raw;
  double raw_single;
  {
    ScratchDir scratch(parent);
    raw = raw_durable_write_rate(scratch.path(), duration, kThreads);
    raw_single = raw_durable_write_rate(scratch.path(), duration, 1);
  }
  std::printf("(a) durable 1 KiB writes (write + full flush + rename), %d threads: %.0f /s\n",
              kThreads, raw);
  std::printf("    the same from 1 thread: %.0f /s (%.2f ms each)\n", raw_single,
              1000.0 / raw_single);

  double cycles;
  {
    ScratchDir scratch(parent);
    cycles = life_cycle_rate(scratch.path() + "/executions", duration);
  }
  std::printf("(b) life cycles through ComputerTools (begin -> settle -> acknowledge): %.0f /s\n",
              cycles);
  std::printf("    ratio b/a: %.3f (ceiling about 0.5: two durable writes per life cycle)\n",
              cycles / raw);
  std::printf("    ratio b/(a from 1 thread): %.3f (the ledger lock is held across each flush)\n",
              cycles / raw_single);

  ScratchDir scratch(parent);
  std::string directory = scratch.path() + "/executions";
  Clock::time_point start = Clock::now();
  write_running_receipts(directory, kRecoveryReceipts);
  std::printf("(c) setup: %d running receipts written (not flushed) in %.1f ms\n",
              kRecoveryReceipts, 1000.0 * seconds_since(start));
  start = Clock::now();
  auto opened = ledger::ExecutionLedger::open(directory);
  double open_seconds = seconds_since(start);
  if (!opened) fail(opened.error().message);
  std::printf(
      "    ExecutionLedger::open over %d receipts (warm cache): %.1f ms (%zu interrupted)\n",
      kRecoveryReceipts, 1000.0 * open_seconds, opened->interrupted().size());

  computer::tools::ComputerToolsOptions options;
  options.state_directory = directory;
  computer::tools::ComputerTools tools(std::move(*opened), options);
  start = Clock::now();
  if (auto recovered = tools.recover_outbox(); !recovered) fail(recovered.error().message);
  double recover_seconds = seconds_since(start);
  std::printf(
      "    recover_outbox over %d running receipts: %.1f ms (%.3f ms per receipt), "
      "%llu pending\n",
      kRecoveryReceipts, 1000.0 * recover_seconds, 1000.0 * recover_seconds / kRecoveryReceipts,
      static_cast<unsigned long long>(tools.pending_count()));
  return 0;
}
