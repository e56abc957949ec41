// Figures for the single-file management operations: file-find over a
// generated tree (a whole walk that finds nothing, and a find of a file that
// was moved), next to a bare walk that lstat's every entry in the same run;
// file-read-complete of 1 MiB; file-write-atomic replacements.
#include <stdlib.h>
#include <sys/stat.h>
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

#include "management/file_io.h"
#include "management/filesystem.h"

namespace {

namespace fs = std::filesystem;
namespace filesystem = computer::management::filesystem;
namespace file_io = computer::management::file_io;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The tree holds 10,000 directories of 10 files each, so 100,000 files in all, laid out by
// directory_of.
constexpr int kDirectories = 10'000;
constexpr int kFilesPerDirectory = 10;

void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what, message.c_str());
  std::exit(1);
}

// Directories d<i> nested 3 levels (100 per level below the root).
std::string directory_of(const std::string& root, int i) {
  // The index maps to three levels. For example, i = 1234 gives a1/b23/c1234, since 1234 / 1000 =
  // 1 and 1234 / 10 % 100 = 23. There are 10 a directories, 100 b directories under each a, and 10
  // c directories under each b.
  return root + "/a" + std::to_string(i / 1000) + "/b" + std::to_string(i / 10 % 100) + "/c" +
         std::to_string(i);
}

// create_directories also makes the a and b levels the first time a c directory needs them. Each
// file holds the single byte "x".
void generate(const std::string& root) {
  for (int i = 0; i < kDirectories; ++i) {
    std::string directory = directory_of(root, i);
    fs::create_directories(directory);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      std::ofstream(directory + "/file" + std::to_string(f) + ".txt") << "x";
    }
  }
}

// Median and fastest of `runs` timings of `job`, in milliseconds.
void time_runs(const char* label, int runs, const std::function<void()>& job) {
  std::vector<double> millis;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    job();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // After sorting, the median is the element at size / 2 (index 2 of 5 runs, index 10 of 21) and
  // the fastest is front().
  std::sort(millis.begin(), millis.end());
  std::printf("%-58s median %9.3f ms   min %9.3f ms   (%d runs)\n", label, millis[millis.size() / 2],
              millis.front(), runs);
}

// The bare walk: every entry lstat'ed once, symbolic links not entered.
std::size_t bare_walk(const std::string& root) {
  // Directories count as entries too, so the generated tree gives 10 + 1,000 + 10,000 directories
  // plus 100,000 files, 111,010 in all. The lstat result is not checked, so its cost is timed
  // whether or not it succeeds.
  std::size_t seen = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status{};
    ::lstat(it->path().c_str(), &status);
    ++seen;
  }
  return seen;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "file-find-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the string in place, so pattern already holds the created
  // directory's name when it is copied into root.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", "failed");
  const std::string root = pattern;
  generate(root + "/tree");
  // This first walk counts the entries and also warms the cache that the later timings are taken
  // with.
  const std::size_t entries = bare_walk(root + "/tree");
  std::printf("tree: %zu entries (%d directories of %d files), warm cache\n", entries, kDirectories,
              kFilesPerDirectory);

  // A file moved deep into the tree.
  const std::string moved_from = root + "/tree/a0/b0/c0/file0.txt";
  auto record = filesystem::metadata(moved_from);
  if (!record) fail("metadata", record.error().message);
  // A null identity means the file system records no birth times, and file-find is not timed at
  // all in that case.
  if ((*record)["identity"].is_null()) {
    std::printf("file-find: skipped, the file system of %s records no birth times\n", root.c_str());
  } else {
    const std::string identity = (*record)["identity"]["value"];
    // The file lands at tree/a5/b0/c5000/moved.txt (5000 / 1000 = 5, 5000 / 10 % 100 = 0), so it
    // sits in a different directory from where it started.
    fs::rename(moved_from, directory_of(root + "/tree", kDirectories / 2) + "/moved.txt");
    // Appending "0" gives a value that differs from the moved file's identity. The check below
    // accepts only a null result here, which means a full walk.
    const json absent{{"path", "tree"}, {"identity", {{"value", identity + "0"}}}};
    const json present{{"path", "tree"}, {"identity", {{"value", identity}}}};
    time_runs("bare walk, lstat of every entry", 5, [&] { bare_walk(root + "/tree"); });
    time_runs("file-find, nothing found (whole walk)", 5, [&] {
      auto found = filesystem::execute("file-find", root, absent);
      if (!found || !found->is_null()) fail("file-find", found ? found->dump() : found.error().message);
    });
    time_runs("file-find of a moved file (walk order decides when)", 5, [&] {
      auto found = filesystem::execute("file-find", root, present);
      if (!found || found->is_null()) fail("file-find", found ? "null" : found.error().message);
    });
  }

  // 1 << 20 is 1,048,576 bytes. max_bytes equals that size, so the whole file falls within the
  // limit.
  const std::string big(1 << 20, 'a');
  std::ofstream(root + "/big.txt") << big;
  time_runs("file-read-complete, 1 MiB", 21, [&] {
    auto read = file_io::execute("file-read-complete", root, json{{"path", "big.txt"}, {"max_bytes", big.size()}});
    if (!read) fail("file-read-complete", read.error().message);
  });

  const std::string page(4096, 'p');
  std::ofstream(root + "/page.txt") << page;
  time_runs("file-write-atomic replace, 4 KiB (flushes included)", 21, [&] {
    auto written = file_io::execute("file-write-atomic", root,
                                    json{{"path", "page.txt"}, {"content", page}, {"mode", "replace"}});
    if (!written) fail("file-write-atomic", written.error().message);
  });
  // The expected_content equals the page written in every earlier run, so the condition holds on
  // each of the 21 runs.
  time_runs("file-write-atomic conditional-replace, 4 KiB", 21, [&] {
    auto written = file_io::execute(
        "file-write-atomic", root,
        json{{"path", "page.txt"}, {"content", page}, {"mode", "conditional-replace"}, {"expected_content", page}});
    if (!written) fail("file-write-atomic", written.error().message);
  });

  // The temporary tree is removed only on this path; fail exits before it is reached.
  fs::remove_all(root);
  return 0;
}
