// Reading the activity journal back: its last lines, and the lines added
// since, across rotation. Bounded: a line longer than kMaxLineBytes comes
// back cut (and so fails to decode), and no more than kMaxTailBytes are read
// from the end of a file to find its last lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys_error.h"
#include "unique_fd.h"

namespace computer::activity {

inline constexpr std::size_t kMaxTailLines = 100'000;
inline constexpr std::uint64_t kMaxTailBytes = 32 * 1024 * 1024;

class Reader {
 public:
  // The journal at `path` with `kept_files` older files beside it.
  Reader(std::string path, int kept_files);

  // Opens the current file if there is one. Call before `last` and `next`.
  SysResult<void> open();
  // Whether the journal has any file at all.
  bool exists() const;

  // The last `count` lines (at most kMaxTailLines), oldest first: from the
  // end of the current file as `open` found it, then from the older files
  // when it holds fewer.
  std::vector<std::string> last(std::size_t count);

  // The complete lines appended since `open` or the previous call. When the
  // file was rotated, what is left of the old one comes first, then the new
  // file from its start. A line still without its line feed waits.
  std::vector<std::string> next();

 private:
  void read_available(std::vector<std::string>& lines);

  const std::string path_;
  const int kept_files_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t offset_ = 0;  // where `next` continues in fd_
  std::string partial_;        // the start of a line without its line feed yet
  bool skipping_ = false;      // inside a line past kMaxLineBytes
};

// The last `count` lines of the first `size` bytes of `fd`, oldest first,
// reading at most kMaxTailBytes. A final line without line feed counts.
std::vector<std::string> last_lines(int fd, std::uint64_t size, std::size_t count);

}  // namespace computer::activity
