// Measures the execution ledger against the disk it writes to:
//  (a) the raw rate of durable small writes (1 KiB to a temporary file, full
//      flush, rename, directory flush) from 16 threads in one directory;
//  (b) the rate of whole invocation life cycles (begin -> settle ->
//      acknowledge through ComputerTools: three durable changes, the last a
//      move into recorded/) from 16 concurrent callers, and the ratio b/a;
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

#include "durable_rates.h"
#include "platform/platform.h"
#include "tools/computer_tools.h"
#include "tools/execution_ledger.h"

namespace {

using Clock = bench::Clock;
using nlohmann::json;
namespace ledger = computer::tools::execution_ledger;

constexpr int kThreads = 16;  // writers in (a) and callers in (b), as many as invocations outstanding
constexpr int kRecoveryReceipts = 10'000;

using bench::seconds_since;

[[noreturn]] void fail(const std::string& what) { bench::die(what); }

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

// (c) Receipts left running by a dead process; written plainly (the setup
// need not be durable).
void write_running_receipts(const std::string& directory, int count) {
  if (!ledger::create_private_directory(directory)) fail("create " + directory);
  for (int i = 0; i < count; ++i) {
    std::string id = "recover-" + std::to_string(i);
    ledger::Receipt receipt;
    receipt.invocation_id = id;
    receipt.tool_name = "computer.Directory.read_file";
    receipt.request = bench::invocation_event(id);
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
    raw = bench::raw_durable_write_rate(scratch.path(), kThreads, duration);
    raw_single = bench::raw_durable_write_rate(scratch.path(), 1, duration);
  }
  std::printf("(a) durable 1 KiB writes (write + full flush + rename + directory flush), %d threads: %.0f /s\n",
              kThreads, raw);
  std::printf("    the same from 1 thread: %.0f /s (%.2f ms each)\n", raw_single,
              1000.0 / raw_single);

  double cycles;
  {
    ScratchDir scratch(parent);
    cycles = bench::life_cycle_rate(scratch.path() + "/executions", kThreads, duration);
  }
  std::printf("(b) life cycles through ComputerTools (begin -> settle -> acknowledge): %.0f /s\n",
              cycles);
  std::printf("    ratio b/a: %.3f (three durable changes per life cycle, batched across callers)\n",
              cycles / raw);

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
