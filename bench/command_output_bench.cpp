// Append throughput of a command's output file against the disk's plain
// sequential write rate: 256 MiB in 64 KiB chunks, then one flush, in the
// same directory, as `dd bs=64k conv=fsync` writes it.
//
//   command_output_bench [MiB] [parent directory]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/command_output.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace output = computer::tools::command_output;

constexpr std::size_t kChunk = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "command_output_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void flush_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || computer::platform::full_flush(fd) != 0) fail("cannot flush " + path);
  ::close(fd);
}

// Seconds for what a command's output costs: every chunk appended, the file
// closed, then flushed once as the finished command's record does.
double append_run(const std::string& directory, std::size_t chunks, const std::string& chunk) {
  Clock::time_point start = Clock::now();
  auto created = output::CommandOutput::create(
      {directory, static_cast<std::int64_t>(chunks * kChunk), static_cast<std::int64_t>(kChunk)});
  if (!created) fail(created.error().message);
  auto& file = **created;
  for (std::size_t i = 0; i < chunks; ++i) {
    auto appended = file.append(chunk);
    if (!appended || !*appended) fail("append refused");
  }
  file.close();
  flush_path(file.path());
  double seconds = seconds_since(start);
  std::filesystem::remove(file.path());
  return seconds;
}

// Seconds for dd bs=64k conv=fsync into a new file.
double dd_run(const std::string& directory, std::size_t chunks, const std::string& chunk) {
  std::string path = directory + "/dd.out";
  Clock::time_point start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path);
  for (std::size_t i = 0; i < chunks; ++i) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) fail("dd write");
  }
  if (::fsync(fd) != 0) fail("dd fsync");
  ::close(fd);
  double seconds = seconds_since(start);
  std::filesystem::remove(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp");
  std::string pattern = parent + "/command-output-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a directory in " + parent);
  const std::string directory = pattern;
  const std::size_t chunks = mebibytes * 1024 * 1024 / kChunk;
  const std::string chunk(kChunk, 'x');

  // Alternate the two so that both see the same state of the disk; keep the best of each.
  constexpr int kRounds = 3;
  std::vector<double> appends, dds;
  for (int round = 0; round < kRounds; ++round) {
    dds.push_back(dd_run(directory, chunks, chunk));
    appends.push_back(append_run(directory, chunks, chunk));
  }
  std::filesystem::remove_all(directory);

  const double mib = static_cast<double>(chunks * kChunk) / (1024.0 * 1024.0);
  const double append_rate = mib / *std::min_element(appends.begin(), appends.end());
  const double dd_rate = mib / *std::min_element(dds.begin(), dds.end());
  std::printf("command output: %.0f MiB in 64 KiB chunks, then one flush (best of %d)\n", mib, kRounds);
  std::printf("  append    %8.1f MiB/s\n", append_rate);
  std::printf("  dd-like   %8.1f MiB/s\n", dd_rate);
  std::printf("  ratio     %8.2f (goal >= 0.8)\n", append_rate / dd_rate);
  return 0;
}
