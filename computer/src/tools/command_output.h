// The output file of one shell command, "command-<uuid>.log": created empty,
// appended to under a byte quota while the command runs, and read back in
// bounded slices from a byte cursor. A command that finished before a restart
// is re-attached read-only from its recorded size.
//
// Every operation is blocking file work; run it on the blocking pool.
//
// Thread safety: every member may be called from several threads at once.
// One internal mutex is held for the whole of each append, collect and
// close, so the two pipe drains of a command may append concurrently: each
// chunk lands whole and contiguous, in the order the appends take the lock,
// and a collect sees only whole chunks. Reads and writes use positioned I/O,
// so no file position is shared between them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/error.h"
#include "unique_fd.h"

namespace computer::tools::command_output {

inline constexpr std::string_view kDirectoryNotAbsolute = "directory must be absolute";
inline constexpr std::string_view kNegativeLimit = "limits must be nonnegative safe integers";
inline constexpr std::string_view kClosed = "output file is closed";
inline constexpr std::string_view kInvalidCursor = "invalid cursor";
inline constexpr std::string_view kChangedDuringRead = "output file changed during read";
inline constexpr std::string_view kCompletedOutputChanged = "completed command output changed";

struct OutputOptions {
  std::string directory;       // holds the output files; absolute
  std::int64_t max_bytes = 0;      // the most bytes a file may ever hold
  std::int64_t preview_bytes = 0;  // the most bytes one collect returns
};

// One slice of output.
struct OutputPreview {
  std::string text;        // the slice, invalid UTF-8 replaced by U+FFFD
  std::uint64_t next = 0;  // cursor for the next collect
  bool truncated = false;  // bytes between the slice and `next` were skipped
};

// The checks shared by create and resume.
ToolResult<void> validate(const OutputOptions& options);

class CommandOutput {
 public:
  // Creates a new empty file "command-<fresh uuid>.log" (mode 0600) in the
  // options' directory, which must exist. The new name is flushed with its
  // directory before this returns, so records naming the file may follow.
  static ToolResult<std::unique_ptr<CommandOutput>> create(const OutputOptions& options);

  // A closed output over the file of a finished command, whose size must
  // still be `recorded_bytes`. The path is not followed if it is a link.
  static ToolResult<std::unique_ptr<CommandOutput>> resume(const OutputOptions& options, std::string path,
                                                            std::uint64_t recorded_bytes);

  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;

  // Appends `bytes` whole. False, with nothing written, when they do not fit
  // in what is left of the quota; from then on every append is refused. A
  // failed write is undone (the file is cut back to the bytes accepted so
  // far) and its error returned. Appends are not flushed: whoever records
  // the command's end flushes the file once.
  ToolResult<bool> append(std::string_view bytes);

  // At most preview_bytes from `cursor`. While the output is open, a
  // character cut by the end of the bytes written so far is left for the
  // next collect; once closed, the rest is returned (an incomplete last
  // character as U+FFFD). When more than preview_bytes are pending, the
  // cursor jumps to the end and `truncated` is set.
  ToolResult<OutputPreview> collect(std::uint64_t cursor);

  // No more appends; the write handle is closed. Idempotent.
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t preview_bytes() const { return preview_bytes_; }
  std::uint64_t total() const;
  bool closed() const;
  bool quota_exceeded() const;

 private:
  CommandOutput(std::string path, std::uint64_t max_bytes, std::uint64_t preview_bytes, std::uint64_t total,
                UniqueFd file);

  // Fills `buffer` from `offset` of the own handle, or of the file opened
  // by path when there is none.
  ToolResult<void> read_at(std::string& buffer, std::uint64_t offset) const;

  const std::string path_;
  const std::uint64_t max_bytes_;
  const std::uint64_t preview_bytes_;

  mutable std::mutex mutex_;
  std::uint64_t total_;          // GUARDED_BY(mutex_)
  UniqueFd file_;                // GUARDED_BY(mutex_): read-write while open
  bool closed_ = false;          // GUARDED_BY(mutex_)
  bool quota_exceeded_ = false;  // GUARDED_BY(mutex_)
};

}  // namespace computer::tools::command_output
