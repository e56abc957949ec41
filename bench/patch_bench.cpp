// Applies a 200-hunk edit to a 100,000-line file with our patch engine, with
// `git apply` and with GNU `patch`, checks that all three produce the same
// bytes, and prints the median times and their ratios.
//
// The external tools are timed as whole processes (start-up included), which
// is what an agent would pay for running them; the time of starting a trivial
// process is printed alongside for reference.
//
// Then the worst case of line matching: a file of N lines "a" and one hunk of
// N/2 lines "-a" followed by "-b", which matches nowhere. Every start position
// agrees with almost the whole hunk, so a matcher that retries the hunk at
// each position does quadratic work in each of its four passes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/patch.h"

extern char** environ;

namespace {

constexpr int kLines = 100'000;
constexpr int kHunks = 200;
constexpr int kContext = 3;
constexpr int kRepetitions = 15;

struct Workload {
  std::string original;
  std::string expected;
  std::string envelope_patch;  // our format
  std::string unified_diff;    // for git apply and GNU patch
};

std::string line_text(int i) {
  return "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7 % 1000) +
         ", \"row " + std::to_string(i) + "\");";
}

// Hunk h replaces one line in the middle of its stretch of the file with two
// lines, keeping three lines of context on each side.
Workload make_workload() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) lines.push_back(line_text(i));

  Workload w;
  for (const std::string& line : lines) w.original += line + "\n";

  const int stride = kLines / kHunks;
  std::vector<std::string> result;
  result.reserve(kLines + kHunks);
  w.envelope_patch = "*** Begin Patch\n*** Update File: file.txt\n";
  w.unified_diff = "--- a/file.txt\n+++ b/file.txt\n";
  int next = 0;
  int delta = 0;
  for (int h = 0; h < kHunks; ++h) {
    const int target = h * stride + stride / 2;
    const std::string added1 = "    edited_" + std::to_string(target) + " = 1;";
    const std::string added2 = "    edited_" + std::to_string(target) + "_b = 2;";
    while (next < target) result.push_back(lines[next++]);
    result.push_back(added1);
    result.push_back(added2);
    ++next;

    std::string body;
    for (int i = target - kContext; i < target; ++i) body += " " + lines[i] + "\n";
    body += "-" + lines[target] + "\n+" + added1 + "\n+" + added2 + "\n";
    for (int i = target + 1; i <= target + kContext; ++i) body += " " + lines[i] + "\n";

    w.envelope_patch += "@@\n" + body;
    const int old_start = target - kContext + 1;  // 1-based
    w.unified_diff += "@@ -" + std::to_string(old_start) + "," + std::to_string(2 * kContext + 1) +
                      " +" + std::to_string(old_start + delta) + "," +
                      std::to_string(2 * kContext + 2) + " @@\n" + body;
    delta += 1;
  }
  while (next < kLines) result.push_back(lines[next++]);
  w.envelope_patch += "*** End Patch\n";
  for (const std::string& line : result) w.expected += line + "\n";
  return w;
}

// Writes and flushes the file, so that every timed run starts from the same
// clean page cache state whatever the previous run left dirty.
void write_file(const std::string& path, const std::string& contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  std::size_t done = 0;
  while (ok && done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program with the given arguments; true when it exits with status 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const std::string& program) { return run({"sh", "-c", "command -v " + program + " >/dev/null"}); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times `apply` kRepetitions times, restoring the original file before each
// run (untimed); returns the median in milliseconds, or nullopt on failure.
// The result of the last run is left in `result`.
std::optional<double> time_runs(const std::string& file, const std::string& original,
                                const std::function<bool()>& apply, std::string& result) {
  std::vector<double> times;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    write_file(file, original);
    auto start = std::chrono::steady_clock::now();
    bool ok = apply();
    auto end = std::chrono::steady_clock::now();
    if (!ok) return std::nullopt;
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  result = read_file(file);
  return median(times);
}

// Where our time goes: planning (read, match, build the new text) and
// applying (writing the file), each as a median.
void print_our_phases(const Workload& w, const std::string& file, const std::string& dir) {
  std::vector<double> plan_times;
  std::vector<double> apply_times;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    write_file(file, w.original);
    auto start = std::chrono::steady_clock::now();
    auto steps = computer::tools::patch::plan(w.envelope_patch, dir);
    auto planned = std::chrono::steady_clock::now();
    if (!steps) return;
    for (const auto& step : *steps) {
      if (!step.apply()) return;
    }
    auto end = std::chrono::steady_clock::now();
    plan_times.push_back(std::chrono::duration<double, std::milli>(planned - start).count());
    apply_times.push_back(std::chrono::duration<double, std::milli>(end - planned).count());
  }
  std::printf("  of which plan %.3f ms, apply (write) %.3f ms\n", median(plan_times),
              median(apply_times));
}

// Plans the hopeless hunk against `file_lines` lines of "a" and returns the
// time in milliseconds (the best of up to three runs; one run once a run has
// taken a second), or nullopt when the plan does not fail as it must.
std::optional<double> time_hopeless_hunk(const std::string& dir, int file_lines) {
  std::string text;
  for (int i = 0; i < file_lines; ++i) text += "a\n";
  write_file(dir + "/same.txt", text);
  std::string patch = "*** Begin Patch\n*** Update File: same.txt\n@@\n";
  for (int i = 0; i < file_lines / 2; ++i) patch += "-a\n";
  patch += "-b\n*** End Patch\n";

  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto start = std::chrono::steady_clock::now();
    auto steps = computer::tools::patch::plan(patch, dir);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (steps || steps.error().message.rfind("failed to find expected lines in same.txt:\n", 0) != 0) {
      return std::nullopt;
    }
    best = rep == 0 ? ms : std::min(best, ms);
    if (ms > 1000) break;
  }
  return best;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "patch-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  const std::string file = dir + "/file.txt";
  const std::string diff = dir + "/edit.diff";

  const Workload w = make_workload();
  write_file(diff, w.unified_diff);
  std::printf("file: %d lines, %zu bytes; %d hunks; median of %d runs\n", kLines,
              w.original.size(), kHunks, kRepetitions);

  int failures = 0;
  std::string ours_result;
  auto ours = time_runs(file, w.original, [&] {
    auto steps = computer::tools::patch::plan(w.envelope_patch, dir);
    if (!steps) {
      std::fprintf(stderr, "plan failed: %s\n", steps.error().message.c_str());
      return false;
    }
    for (const auto& step : *steps) {
      if (auto applied = step.apply(); !applied) return false;
    }
    return true;
  }, ours_result);
  if (!ours) {
    std::fprintf(stderr, "our engine failed\n");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("%-12s %9.3f ms\n", "ours", *ours);
  print_our_phases(w, file, dir);
  if (ours_result != w.expected) {
    std::printf("  ours: result differs from the expected text\n");
    ++failures;
  }

  struct External {
    const char* name;
    const char* program;
    std::vector<std::string> args;
  };
  const External externals[] = {
      {"git apply", "git", {"git", "-C", dir, "apply", "edit.diff"}},
      {"GNU patch", "patch", {"patch", "--quiet", "--batch", "-p1", "-d", dir, "-i", diff}},
  };
  for (const External& tool : externals) {
    if (!have(tool.program)) {
      std::printf("%-12s not installed\n", tool.name);
      ++failures;
      continue;
    }
    std::string result;
    auto ms = time_runs(file, w.original, [&] { return run(tool.args); }, result);
    if (!ms) {
      std::printf("%-12s failed to apply the diff\n", tool.name);
      ++failures;
      continue;
    }
    std::printf("%-12s %9.3f ms   ours/%s = %.3f (%.1fx faster)\n", tool.name, *ms, tool.name,
                *ours / *ms, *ms / *ours);
    if (result != ours_result) {
      std::printf("  %s: result differs from ours\n", tool.name);
      ++failures;
    } else {
      std::printf("  %s: result byte-identical to ours\n", tool.name);
    }
  }

  std::vector<double> spawn_times;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    auto start = std::chrono::steady_clock::now();
    run({"true"});
    spawn_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("(starting /bin/true alone: %.3f ms)\n", median(spawn_times));

  std::printf("worst-case matching: N lines \"a\", one hunk of N/2 \"-a\" then \"-b\" (fails)\n");
  for (int file_lines : {2'000, 8'000, 64'000}) {
    auto ms = time_hopeless_hunk(dir, file_lines);
    if (!ms) {
      std::printf("  %6d/%-6d did not fail with \"failed to find expected lines\"\n", file_lines,
                  file_lines / 2);
      ++failures;
      continue;
    }
    std::printf("  %6d/%-6d %12.3f ms\n", file_lines, file_lines / 2, *ms);
  }

  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
