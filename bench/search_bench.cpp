// Times the files-search walk over a generated tree of about 200,000 files in
// 20,000 directories (with a few .gitignore files), next to ripgrep listing
// the same tree, and the files-list of a 10,000-entry directory.
//
// Warm figures run each case several times and print the median; cold
// figures drop the page cache first (root only; skipped otherwise).
#include <fcntl.h>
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

#include <nlohmann/json.hpp>

#include "management/browse.h"
#include "management/walker.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace browse = computer::management::browse;

// With seven runs, median() returns the fourth-fastest after sorting (index 3).
constexpr int kWarmRuns = 7;

// Truncates any existing file; binary mode writes the bytes without translation.
void write(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// 20 × 20 × 49 directories under 420 others, 10 files in each, and a
// .gitignore at the top and in every fifth first-level directory.
std::size_t generate_tree(const std::string& root, std::size_t& directories) {
  std::size_t files = 0;
  directories = 0;
  // A .git directory marks the root as a repository, so ripgrep applies the same .gitignore files
  // the walker reads.
  fs::create_directories(root + "/.git");  // so that ripgrep honours .gitignore as we do
  write(root + "/.gitignore", "*.log\n/scratch/\n");
  // Each call counts one directory and writes exactly ten files. f = 0, 3 and 6 give file names,
  // 1, 4 and 7 give mod_ names, 2, 5 and 8 give Data names, and f = 9 gives the .log file. For
  // example, seed 5 gives file50.txt, mod_1.rs, Data2.json and trace5.log.
  auto fill = [&](const std::string& dir, std::size_t seed) {
    ++directories;
    for (int f = 0; f < 10; ++f) {
      std::string name = f == 9 ? "trace" + std::to_string(seed) + ".log"
                         : f % 3 == 0 ? "file" + std::to_string(seed * 10 + f) + ".txt"
                         : f % 3 == 1 ? "mod_" + std::to_string(f) + ".rs"
                                      : "Data" + std::to_string(f) + ".json";
      write(dir + "/" + name, "x");
      ++files;
    }
  };
  // seed rises once per filled directory, which keeps the file and trace names distinct across the
  // tree. The loops fill 20 + 400 + 19,600 = 20,020 directories, which holds 200,200 files.
  std::size_t seed = 0;
  for (int a = 0; a < 20; ++a) {
    std::string level1 = root + "/pkg" + std::to_string(a);
    fs::create_directories(level1);
    // Packages 0, 5, 10 and 15 get a .gitignore that hides the .json files under them, except
    // Data2.json.
    if (a % 5 == 0) write(level1 + "/.gitignore", "*.json\n!Data2.json\n");
    fill(level1, seed++);
    for (int b = 0; b < 20; ++b) {
      std::string level2 = level1 + "/part" + std::to_string(b);
      fs::create_directories(level2);
      fill(level2, seed++);
      for (int c = 0; c < 49; ++c) {
        std::string level3 = level2 + "/unit" + std::to_string(c);
        fs::create_directory(level3);
        fill(level3, seed++);
      }
    }
  }
  // The count leaves out the .gitignore files.
  return files;
}

// Takes its argument by value, so the caller's order is kept. For an even count this is the upper
// middle value, and the vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_of(const std::function<void()>& job) {
  auto start = Clock::now();
  job();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// sync first, so that dirty pages are written out and can be dropped too. Opening the file fails
// without root, and the function then returns false.
bool drop_caches() {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "3\n", 2) == 2;
  ::close(fd);
  return ok;
}

// Runs a shell pipeline and returns its first line of output.
std::string shell(const std::string& command) {
  std::string out;
  // Only the first line is kept, but the rest is read to the end so the whole pipeline finishes
  // inside the timed call.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, pipe)) out = buffer;
    while (std::fgets(buffer, sizeof buffer, pipe)) {
    }
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

nlohmann::json search(const std::string& root, const nlohmann::json& params) {
  // The home directory given here does not exist.
  const computer::management::ignore::GitEnvironment git{"/nonexistent-home", ""};
  // The callback passed here always returns false, and the fourth argument is null.
  return browse::files_search(root, params, [] { return false; }, nullptr, git);
}

void compare(const char* label, const std::string& root, const nlohmann::json& params, const std::string& rg,
             bool cold) {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::size_t found = 0;
  std::string rg_out;
  // Cold cases make only three runs. Before each side runs, the cache is dropped again so neither
  // benefits from the other's reads.
  const int runs = cold ? 3 : kWarmRuns;
  for (int run = 0; run < runs; ++run) {
    if (cold) drop_caches();
    ours.push_back(seconds_of([&] {
      nlohmann::json outcome = search(root, params);
      // Any status other than "completed" ends the whole benchmark, so a failed search is never
      // timed as fast.
      if (outcome["status"] != "completed") {
        std::fprintf(stderr, "%s: %s\n", label, outcome.dump().c_str());
        std::exit(1);
      }
      // found and rg_out keep only the last run's values, which should match across runs.
      found = outcome["result"]["matches"].size();
    }));
    if (cold) drop_caches();
    theirs.push_back(seconds_of([&] { rg_out = shell(rg); }));
  }
  double a = median(ours);
  double b = median(theirs);
  // A ratio above 1 means the walk was slower than ripgrep.
  std::printf("%-44s %s  ours %8.1f ms (%zu matches)  rg %8.1f ms (%s lines)  ratio %.2f\n", label,
              cold ? "cold" : "warm", a * 1e3, found, b * 1e3, rg_out.c_str(), a / b);
}

void listing(const std::string& root) {
  const std::string dir = root + "/wide";
  fs::create_directory(dir);
  for (int i = 0; i < 10'000; ++i) write(dir + "/entry" + std::to_string(i) + ".txt", "x");
  std::vector<double> first;
  std::vector<double> whole;
  std::size_t pages = 0;
  for (int run = 0; run < kWarmRuns; ++run) {
    // One call with no cursor measures the first page alone.
    first.push_back(seconds_of([&] { browse::files_list(dir, nlohmann::json::object(), nullptr); }));
    whole.push_back(seconds_of([&] {
      nlohmann::json params = nlohmann::json::object();
      pages = 0;
      while (true) {
        nlohmann::json outcome = browse::files_list(dir, params, nullptr);
        ++pages;
        // Pages are followed through nextCursor until a result is no longer truncated. The loop
        // counts each call, including the last one.
        if (!outcome["result"]["truncated"].get<bool>()) break;
        params["cursor"] = outcome["result"]["nextCursor"];
      }
    }));
  }
  std::printf("%-44s warm  %8.2f ms\n", "list 10,000 entries, first page of 1000", median(first) * 1e3);
  std::printf("%-44s warm  %8.2f ms (%zu pages)\n", "list 10,000 entries, every page by cursor",
              median(whole) * 1e3, pages);
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string root = std::string(base && *base ? base : "/tmp") + "/tavik-search-bench-XXXXXX";
  // mkdtemp rewrites the trailing X's inside root's own buffer, so root then names the created
  // directory.
  if (::mkdtemp(root.data()) == nullptr) return 1;
  std::size_t directories = 0;
  double made = 0;
  std::size_t files = 0;
  made = seconds_of([&] { files = generate_tree(root, directories); });
  std::printf("tree: %zu files in %zu directories, generated in %.1f s\n", files, directories, made);
  // What the walker visits, to set beside ripgrep's line count.
  std::size_t walked = 0;
  // Walks once, outside any timing, and counts every entry that is not a directory. This is the
  // number rg_all's line count should approach.
  computer::management::walk::Options options{.include_hidden = false, .prune_bulky = true,
                                             .git = {"/nonexistent-home", ""}};
  (void)computer::management::walk::walk(root, options, [&](const computer::management::walk::Entry& entry) {
    walked += entry.type != browse::EntryType::Directory;
    return computer::management::walk::Next::Continue;
  });
  std::printf("files the search walks (not ignored): %zu\n", walked);
  // command -v prints nothing when rg is absent. The timed shell commands then print an empty
  // count.
  if (shell("command -v rg").empty()) std::printf("ripgrep (rg) is not installed: its columns stay empty\n");

  const nlohmann::json nothing = {{"query", "no-such-name-anywhere"}};
  const nlohmann::json hundred = {{"query", "file"}, {"limit", 100}};
  // -j1 keeps rg to one thread, matching the walker. rg_head stops after 101 lines because head's
  // exit ends the pipeline early.
  const std::string rg_all = "rg --files -j1 " + root + " | wc -l";
  const std::string rg_head = "rg --files " + root + " | head -n 101 | wc -l";
  for (bool cold : {false, true}) {
    // Warm figures come first. A failed drop ends the loop, so no cold figures are printed.
    if (cold && !drop_caches()) {
      std::printf("cold figures skipped: the page cache cannot be dropped here\n");
      break;
    }
    compare("whole tree, no match  vs rg --files -j1", root, nothing, rg_all, cold);
    compare("stop at 101 matches   vs rg --files | head", root, hundred, rg_head, cold);
  }
  listing(root);
  fs::remove_all(root);
  return 0;
}
