#include "activity/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "home_trust.h"
#include "log_line.h"
#include "sys_error.h"

namespace computer::activity {

std::string journal_path(const std::string& home) { return home + "/" + std::string(kFileName); }

std::string rotated_path(const std::string& path, int index) { return path + "." + std::to_string(index); }

Journal::Journal(std::string path, JournalOptions options) : path_(std::move(path)), options_(options) {}

void Journal::append(const Entry& entry) {
  std::string line;
  try {
    line = encode(entry);
  } catch (...) {
    return;  // only an allocation can fail here; the work goes on without its line
  }
  append_line(line);
}

void Journal::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!fd_ && !open_locked()) return;

  struct stat status{};
  if (::fstat(fd_.get(), &status) != 0) {
    report_locked(errno, "read the size of");
    fd_.reset();
    return;
  }
  // Removed or replaced behind our back: lines written to the old file
  // would never be seen.
  if (status.st_nlink == 0) {
    fd_.reset();
    if (!open_locked() || ::fstat(fd_.get(), &status) != 0) return;
  }
  auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > 0 && size + line.size() > options_.rotate_bytes) {
    rotate_locked();
    if (!fd_ && !open_locked()) return;
    if (::fstat(fd_.get(), &status) != 0) return;
    size = static_cast<std::uint64_t>(status.st_size);
  }

  // The whole line in one write, so that a reader never sees part of it
  // followed by another line. A line cut by a previous failure is ended
  // first, in the same write.
  std::string_view data = line;
  std::string joined;
  if (needs_newline_) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    data = joined;
  }
  ssize_t written;
  do {
    written = ::write(fd_.get(), data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(data.size())) {
    needs_newline_ = false;
    return;
  }
  int error = written < 0 ? errno : 0;
  if (written > 0) {
    // Cut short (a full disk, a file size limit): the error is the one the
    // rest of the line meets.
    ssize_t rest = ::write(fd_.get(), data.data() + written, data.size() - static_cast<std::size_t>(written));
    if (rest == static_cast<ssize_t>(data.size()) - written) {
      needs_newline_ = false;
      return;
    }
    error = rest < 0 ? errno : ENOSPC;
    // Take the fragment back, so that the next line starts clean; where
    // that fails too, the next line ends it first.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) needs_newline_ = true;
  }
  report_locked(error == 0 ? EIO : error, "append to");
}

bool Journal::open_locked() {
  auto opened = home_trust::open_file(path_, O_RDWR | O_APPEND | O_CREAT);
  if (!opened) {
    int key = opened.error().os_code() != 0 ? opened.error().os_code()
                                            : -1 - static_cast<int>(opened.error().kind());
    if (reported_.insert(key).second) {
      log_line("computer could not open the activity journal " + path_ + ": " + opened.error().message());
    }
    return false;
  }
  fd_ = std::move(*opened);
  // A file that O_NONBLOCK was given for by the opener is still a regular
  // file: appends block as usual. Keep it private whatever mode it had.
  struct stat status{};
  if (::fstat(fd_.get(), &status) == 0) {
    if ((status.st_mode & 077) != 0) (void)::fchmod(fd_.get(), 0600);
    // A previous process may have been cut off inside a write.
    if (status.st_size > 0) {
      char last = '\n';
      if (::pread(fd_.get(), &last, 1, status.st_size - 1) == 1 && last != '\n') needs_newline_ = true;
    }
  }
  return true;
}

void Journal::rotate_locked() {
  fd_.reset();
  // Oldest first, so that every rename has a free target; a missing file
  // leaves a gap and nothing else.
  for (int index = options_.kept_files; index >= 1; --index) {
    std::string from = index == 1 ? path_ : rotated_path(path_, index - 1);
    if (::rename(from.c_str(), rotated_path(path_, index).c_str()) != 0 && errno != ENOENT) {
      // The journal then grows past its size rather than lose lines.
      report_locked(errno, "rotate");
      break;
    }
  }
  if (options_.kept_files < 1) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) report_locked(errno, "rotate");
  }
}

void Journal::report_locked(int error, std::string_view doing) {
  if (!reported_.insert(error).second) return;
  log_line("computer could not " + std::string(doing) + " the activity journal " + path_ + ": " +
           SysError::from_errno(error).message());
}

}  // namespace computer::activity
