// The activity journal: `activity.jsonl` in the Computer home, one line per
// event, appended by many workers at once.
//
// Each line goes out in one write() on an O_APPEND descriptor, so a reader
// (or a crash) sees whole lines, never two lines mixed. Lines are not flushed
// to stable storage: a power loss may drop the last ones, a killed process
// does not. At kRotateBytes the file becomes activity.jsonl.1 (the older ones
// move up to .2 and .3, the oldest is dropped) and a new file is started.
//
// Writing never fails the work it records: a failure is written to standard
// error once per error kind, and the line is dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "activity/entry.h"
#include "unique_fd.h"

namespace computer::activity {

inline constexpr std::string_view kFileName = "activity.jsonl";
inline constexpr std::uint64_t kRotateBytes = 16 * 1024 * 1024;
inline constexpr int kKeptFiles = 3;

struct JournalOptions {
  std::uint64_t rotate_bytes = kRotateBytes;  // replaceable so that tests need not write 16 MiB
  int kept_files = kKeptFiles;
};

// <home>/activity.jsonl
std::string journal_path(const std::string& home);
// <path>.<index>: the index-th older file (1 the newest).
std::string rotated_path(const std::string& path, int index);

class Journal {
 public:
  // The journal at `path`; the file is opened (created 0600) at the first
  // append, and again after a failure.
  explicit Journal(std::string path, JournalOptions options = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }

  // Appends the entry's line. Thread-safe; never fails, never throws.
  void append(const Entry& entry);
  // Appends `line`, which must be one encoded line ending in a line feed.
  void append_line(std::string_view line);

 private:
  // REQUIRES: mutex_ is held.
  bool open_locked();
  void rotate_locked();
  void report_locked(int error, std::string_view doing);

  const std::string path_;
  const JournalOptions options_;
  std::mutex mutex_;
  UniqueFd fd_;              // GUARDED_BY(mutex_)
  bool needs_newline_ = false;  // GUARDED_BY(mutex_): the file ends in a cut line
  std::set<int> reported_;  // GUARDED_BY(mutex_): errno values already logged
};

}  // namespace computer::activity
