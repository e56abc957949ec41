// Times windowed reads of a 1 MB text file through the read_file tool and
// prints the median and fastest of several runs.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/file_execution.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace file_execution = computer::tools::file_execution;

// An odd count, so after sorting the median is one exact sample, index 20 of 41.
constexpr int kRuns = 41;

// 1 MiB of numbered lines of 80 to 120 bytes; with `han`, every seventh line
// is Chinese text.
std::string sample_text(bool han) {
  std::string text;
  // Stops once the text reaches 1 MiB (1,048,576 bytes), so the last line can carry the file a
  // little past that size.
  for (std::size_t k = 1; text.size() < (1u << 20); ++k) {
    // Each line pads to 80 + k % 41 bytes before its newline; a Chinese piece adds 3 bytes at a
    // time, so a line with k = 7 (target 87) can end up to 2 bytes longer.
    std::string line = std::to_string(k) + " ";
    while (line.size() < 80 + k % 41) line += han && k % 7 == 0 ? "\xE6\x96\x87" : "word ";
    text += line + "\n";
  }
  return text;
}

// Any failed read ends the whole program; `bytes` keeps only the last run's size.
void time_read(const char* label, const std::string& directory, const nlohmann::json& args) {
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    // Only this call is timed, not building the arguments or printing.
    auto result = file_execution::execute_file(file_execution::kReadFile, args, directory);
    auto elapsed = Clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", label, result.error().message.c_str());
      std::exit(1);
    }
    bytes = (*result)["value"].get_ref<const std::string&>().size();
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  // Sorting puts the median at index size/2 and the fastest run at the front.
  std::sort(micros.begin(), micros.end());
  std::printf("%-40s median %8.1f us   min %8.1f us   (%zu bytes returned, %d runs)\n", label,
              micros[micros.size() / 2], micros.front(), bytes, kRuns);
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "read-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string directory = pattern;
  // Each pass truncates and rewrites the same big.txt, so the three reads see only that pass's
  // text.
  for (bool han : {true, false}) {
    const std::string text = sample_text(han);
    std::ofstream(directory + "/big.txt", std::ios::binary | std::ios::trunc) << text;
    std::printf("file: %zu bytes, %s\n", text.size(), han ? "ASCII and Chinese" : "ASCII only");

    time_read("read, limit 2000", directory,
              {{"path", "big.txt"}, {"options", {{"limit", 2000}}}});
    time_read("read, offset 6000, limit 2000", directory,
              {{"path", "big.txt"}, {"options", {{"offset", 6000}, {"limit", 2000}}}});
    time_read("read, no options", directory, {{"path", "big.txt"}});
  }

  // Cleanup failures are ignored so that the exit status reflects only the reads.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return 0;
}
