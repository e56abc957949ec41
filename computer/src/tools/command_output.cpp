/*
 * Manages one command's output file. create opens a freshly named file and makes its name durable,
 * and resume re-attaches a finished file after checking its size. append writes chunks at the
 * running total under a quota, and collect reads slices back from a cursor. One mutex guards the
 * total, the handle and the closed and quota flags, and all file I/O is positioned, so no file
 * offset is shared. Once close drops the handle, reads reopen the file by path and accept only a
 * regular file.
 */
#include "tools/command_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "tools/random.h"
#include "utf8.h"

namespace computer::tools::command_output {

namespace {

ToolError changed_during_read() { return ToolError::failed(std::string(kChangedDuringRead)); }

// Every descriptor is opened close-on-exec, so spawned commands do not inherit it. An open
// interrupted by a signal is retried.
SysResult<UniqueFd> open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
}

// Makes the new file and its name durable: the file's own metadata, then the
// directory entry.
ToolResult<void> flush_new_file(int fd, const std::string& directory) {
  if (platform::full_flush(fd) != 0) return std::unexpected(ToolError::last_os_error());
  auto dir = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(ToolError::from(dir.error()));
  if (platform::flush_directory(dir->get()) != 0) return std::unexpected(ToolError::last_os_error());
  return {};
}

// Loops because pwrite may write less than asked. The offset advances with each piece, so a short
// write leaves no gap.
ToolResult<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ToolError::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// Reads exactly buffer.size() bytes; the end of the file comes too early only
// when someone else shortened it.
ToolResult<void> read_exactly_at(int fd, std::string& buffer, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ToolError::last_os_error());
    }
    // Reported as a change to the file, not as a short slice.
    if (got == 0) return std::unexpected(changed_during_read());
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

ToolResult<void> validate(const OutputOptions& options) {
  if (!options.directory.starts_with('/')) {
    return std::unexpected(ToolError::failed(std::string(kDirectoryNotAbsolute)));
  }
  // The limits are signed here and cast to unsigned later. Rejecting negatives keeps that cast
  // from wrapping to a huge quota.
  if (options.max_bytes < 0 || options.preview_bytes < 0) {
    return std::unexpected(ToolError::failed(std::string(kNegativeLimit)));
  }
  return {};
}

// An empty handle, as resume passes, makes the output closed from the start. create passes an open
// one.
CommandOutput::CommandOutput(std::string path, std::uint64_t max_bytes, std::uint64_t preview_bytes,
                             std::uint64_t total, UniqueFd file)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      preview_bytes_(preview_bytes),
      total_(total),
      file_(std::move(file)),
      closed_(!file_) {}

ToolResult<std::unique_ptr<CommandOutput>> CommandOutput::create(const OutputOptions& options) {
  if (auto valid = validate(options); !valid) return std::unexpected(valid.error());
  std::string directory = options.directory;
  // The slash is only for building the name; the flush below opens the directory as given.
  if (!directory.ends_with('/')) directory += '/';
  for (;;) {
    std::string path = directory + "command-" + random::uuid_v4() + ".log";
    // O_EXCL makes the open fail with EEXIST rather than reuse any existing file of that name.
    auto file = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) {
      if (file.error().os_code() == EEXIST) continue;  // taken: draw another name
      return std::unexpected(ToolError::from(file.error()));
    }
    // When the flush fails, the new file is unlinked before the error is returned.
    if (auto durable = flush_new_file(file->get(), options.directory); !durable) {
      ::unlink(path.c_str());
      return std::unexpected(durable.error());
    }
    return std::unique_ptr<CommandOutput>(new CommandOutput(std::move(path),
                                                            static_cast<std::uint64_t>(options.max_bytes),
                                                            static_cast<std::uint64_t>(options.preview_bytes), 0,
                                                            std::move(*file)));
  }
}

ToolResult<std::unique_ptr<CommandOutput>> CommandOutput::resume(const OutputOptions& options, std::string path,
                                                                  std::uint64_t recorded_bytes) {
  if (auto valid = validate(options); !valid) return std::unexpected(valid.error());
  struct stat status{};
  // The path itself is examined, so a symbolic link there is not regular and is refused below.
  if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(ToolError::last_os_error());
  }
  // Something other than the plain file the command wrote is a change too.
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != recorded_bytes) {
    return std::unexpected(ToolError::failed(std::string(kCompletedOutputChanged)));
  }
  return std::unique_ptr<CommandOutput>(new CommandOutput(std::move(path),
                                                          static_cast<std::uint64_t>(options.max_bytes),
                                                          static_cast<std::uint64_t>(options.preview_bytes),
                                                          recorded_bytes, UniqueFd()));
}

ToolResult<bool> CommandOutput::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(ToolError::failed(std::string(kClosed)));
  if (quota_exceeded_) return false;
  // Checked in this order so the subtraction cannot wrap. Example: max_bytes 10, total 8, a 3-byte
  // chunk: only 2 bytes are left, so the chunk is refused and every later append returns false.
  if (total_ > max_bytes_ || max_bytes_ - total_ < bytes.size()) {
    quota_exceeded_ = true;  // the chunk is dropped whole
    return false;
  }
  if (!file_) return std::unexpected(ToolError::failed(std::string(kClosed)));
  if (auto written = write_all_at(file_.get(), bytes, total_); !written) {
    // Part of the chunk may be in the file. Cut it off, so that the file
    // holds exactly the `total_` bytes the finished record will name.
    while (::ftruncate(file_.get(), static_cast<off_t>(total_)) != 0 && errno == EINTR) {
    }
    return std::unexpected(written.error());
  }
  // The total grows only after the whole chunk is written, so a failed write leaves it unchanged.
  total_ += bytes.size();
  return true;
}

ToolResult<void> CommandOutput::read_at(std::string& buffer, std::uint64_t offset) const {
  if (file_) return read_exactly_at(file_.get(), buffer, offset);
  // Once closed, only the plain file at the path is read: a link or a FIFO
  // put in its place is not followed or waited on.
  auto file = open_retrying(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW on a link fails with ELOOP, which is reported as a change to the file rather than
  // as an I/O error.
  if (!file) {
    if (file.error().os_code() == ELOOP) return std::unexpected(changed_during_read());
    return std::unexpected(ToolError::from(file.error()));
  }
  struct stat status{};
  if (::fstat(file->get(), &status) != 0) return std::unexpected(ToolError::last_os_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(changed_during_read());
  return read_exactly_at(file->get(), buffer, offset);
}

ToolResult<OutputPreview> CommandOutput::collect(std::uint64_t cursor) {
  std::lock_guard lock(mutex_);
  // A cursor equal to the total yields an empty slice with next unchanged.
  if (cursor > total_) return std::unexpected(ToolError::failed(std::string(kInvalidCursor)));
  const std::uint64_t remaining = total_ - cursor;
  // Example: preview_bytes 4, total 10, cursor 3: 7 bytes remain, so 4 are read from offset 3 and
  // next jumps to 10.
  const bool truncated = preview_bytes_ < remaining;
  std::string bytes(static_cast<std::size_t>(truncated ? preview_bytes_ : remaining), '\0');
  if (!bytes.empty()) {
    if (auto read = read_at(bytes, cursor); !read) return std::unexpected(read.error());
    // While more bytes may come, or when the rest is skipped anyway, a
    // character begun at the end of the slice is left whole for later.
    if (truncated || !closed_) bytes.resize(bytes.size() - utf8::incomplete_tail_length(bytes));
  }
  const std::uint64_t kept = bytes.size();
  OutputPreview preview;
  preview.text = utf8::decode_lossy_owned(std::move(bytes));
  // After a trim, next moves only past the bytes kept, so the cut character is read again by the
  // next collect.
  preview.next = truncated ? total_ : cursor + kept;
  preview.truncated = truncated;
  return preview;
}

// Only the flag and handle change. The total stays, so collect can still read everything written,
// now through the path.
void CommandOutput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  file_.reset();
}

std::uint64_t CommandOutput::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

bool CommandOutput::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool CommandOutput::quota_exceeded() const {
  std::lock_guard lock(mutex_);
  return quota_exceeded_;
}

}  // namespace computer::tools::command_output
