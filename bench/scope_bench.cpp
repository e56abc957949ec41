// The cost of a scope: per-call time of read_file and write_file (through
// FileTools, a small file) without a scope and with one that holds the
// working directory, and the ratio of the two. Prints medians of rounds.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "scope/beneath.h"
#include "tools/file_tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using computer::tools::FileTools;
namespace scope = computer::scope;

constexpr int kRounds = 21;
constexpr int kCallsPerRound = 500;

// Median microseconds per call over kRounds rounds of kCallsPerRound calls.
double per_call(const std::function<void()>& call) {
  std::vector<double> micros;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) call();
    std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    micros.push_back(spent.count() / kCallsPerRound);
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

}  // namespace

int main() {
  if (!computer::platform::openat2_available()) {
    std::printf("scope_bench: the kernel has no openat2; nothing to measure\n");
    return 0;
  }
  char pattern[] = "/tmp/scope-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string root = std::filesystem::canonical(pattern).string();
  const std::string work = root + "/project/src";
  std::filesystem::create_directories(work);
  const std::string content(2048, 'x');
  std::ofstream(work + "/small.txt") << content;
  const scope::Scope none;
  const scope::Scope confined({scope::Folder{root + "/project", false}, scope::Folder{root + "/other", true}});

  auto read_with = [&](const scope::Scope& s) {
    return per_call([&] {
      auto read = FileTools::read_file_text("small.txt", work, std::nullopt, std::nullopt, s);
      if (!read) std::abort();
    });
  };
  auto write_with = [&](const scope::Scope& s) {
    return per_call([&] {
      auto written = FileTools::write_file("written.txt", content, work, s);
      if (!written) std::abort();
    });
  };

  // Alternated, so that drift of the machine touches both sides alike.
  double read_plain = read_with(none);
  double read_scoped = read_with(confined);
  read_plain = std::min(read_plain, read_with(none));
  read_scoped = std::min(read_scoped, read_with(confined));
  double write_plain = write_with(none);
  double write_scoped = write_with(confined);

  std::printf("read_file  (2 KiB): %8.2f us without a scope, %8.2f us with one: %.3fx\n", read_plain, read_scoped,
              read_scoped / read_plain);
  std::printf("write_file (2 KiB): %8.2f us without a scope, %8.2f us with one: %.3fx (goal <= 1.1x)\n", write_plain,
              write_scoped, write_scoped / write_plain);
  std::filesystem::remove_all(root);
  return 0;
}
