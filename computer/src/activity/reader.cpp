#include "activity/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "activity/entry.h"
#include "activity/journal.h"

namespace computer::activity {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
// What one call of `next` reads at most; the rest comes at the next call.
constexpr std::uint64_t kMaxReadPerCall = 8 * 1024 * 1024;

// A line as a reader hands it on: cut one byte past the limit, so that a
// decoder can tell it was too long.
std::string kept_line(std::string_view line) {
  return std::string(line.substr(0, std::min(line.size(), kMaxLineBytes + 1)));
}

UniqueFd open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

ssize_t pread_retrying(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

std::vector<std::string> last_lines(int fd, std::uint64_t size, std::size_t count) {
  std::vector<std::string> lines;
  if (count == 0 || size == 0) return lines;
  count = std::min(count, kMaxTailLines);
  // Enough for `count` lines of the longest kind, and one byte before them to
  // tell whether the window starts at the start of a line.
  std::uint64_t window = std::min<std::uint64_t>(
      {size, kMaxTailBytes, static_cast<std::uint64_t>(count) * (kMaxLineBytes + 1) + 1});
  std::uint64_t start = size - window;
  std::string text(window, '\0');
  std::size_t have = 0;
  while (have < window) {
    ssize_t got = pread_retrying(fd, text.data() + have, window - have, start + have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);

  std::string_view rest = text;
  if (start > 0) {
    // The window began inside a line (or right after one): drop that part.
    std::size_t first = rest.find('\n');
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  }
  std::vector<std::string_view> found;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    found.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::size_t from = found.size() > count ? found.size() - count : 0;
  for (std::size_t i = from; i < found.size(); ++i) lines.push_back(kept_line(found[i]));
  return lines;
}

Reader::Reader(std::string path, int kept_files) : path_(std::move(path)), kept_files_(kept_files) {}

SysResult<void> Reader::open() {
  UniqueFd fd = open_for_reading(path_);
  if (!fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError::last());
  }
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(SysError::last());
  if (!S_ISREG(status.st_mode)) return std::unexpected(SysError::custom(ErrorKind::InvalidInput, "not a regular file: " + path_));
  fd_ = std::move(fd);
  device_ = status.st_dev;
  inode_ = status.st_ino;
  offset_ = static_cast<std::uint64_t>(status.st_size);
  return {};
}

bool Reader::exists() const {
  if (fd_) return true;
  struct stat status{};
  if (::lstat(path_.c_str(), &status) == 0) return true;
  for (int index = 1; index <= kept_files_; ++index) {
    if (::lstat(rotated_path(path_, index).c_str(), &status) == 0) return true;
  }
  return false;
}

std::vector<std::string> Reader::last(std::size_t count) {
  count = std::min(count, kMaxTailLines);
  std::vector<std::string> lines;
  if (fd_) lines = last_lines(fd_.get(), offset_, count);
  for (int index = 1; index <= kept_files_ && lines.size() < count; ++index) {
    UniqueFd older = open_for_reading(rotated_path(path_, index));
    struct stat status{};
    if (!older || ::fstat(older.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    std::vector<std::string> before =
        last_lines(older.get(), static_cast<std::uint64_t>(status.st_size), count - lines.size());
    before.insert(before.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(before);
  }
  return lines;
}

void Reader::read_available(std::vector<std::string>& lines) {
  if (!fd_) return;
  char buffer[kChunkBytes];
  std::uint64_t taken = 0;
  while (taken < kMaxReadPerCall) {
    ssize_t got = pread_retrying(fd_.get(), buffer, sizeof buffer, offset_);
    if (got <= 0) return;
    offset_ += static_cast<std::uint64_t>(got);
    taken += static_cast<std::uint64_t>(got);
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      std::size_t end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end);
      if (!skipping_) {
        partial_.append(piece.substr(0, std::min(piece.size(), kMaxLineBytes + 1 - partial_.size())));
      }
      if (end == std::string_view::npos) {
        // Too long to be a line of ours: hand on what was kept and pass
        // over the rest of it.
        if (!skipping_ && partial_.size() > kMaxLineBytes) {
          lines.push_back(std::move(partial_));
          partial_.clear();
          skipping_ = true;
        }
        break;
      }
      if (!skipping_) lines.push_back(std::move(partial_));
      partial_.clear();
      skipping_ = false;
      chunk.remove_prefix(end + 1);
    }
  }
}

std::vector<std::string> Reader::next() {
  std::vector<std::string> lines;
  struct stat now{};
  bool present = ::lstat(path_.c_str(), &now) == 0;
  // Whatever the old file still received before it was renamed away comes
  // first.
  read_available(lines);
  bool replaced = present && (!fd_ || now.st_dev != device_ || now.st_ino != inode_);
  if (!replaced) {
    struct stat status{};
    if (fd_ && ::fstat(fd_.get(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) < offset_) {
      // Cut back (by hand, or a failed append taken back): go on from its end.
      offset_ = static_cast<std::uint64_t>(status.st_size);
    }
    return lines;
  }
  if (!partial_.empty() && !skipping_) lines.push_back(std::move(partial_));
  partial_.clear();
  skipping_ = false;
  UniqueFd fd = open_for_reading(path_);
  struct stat status{};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    fd_.reset();
    return lines;
  }
  fd_ = std::move(fd);
  device_ = status.st_dev;
  inode_ = status.st_ino;
  offset_ = 0;
  read_available(lines);
  return lines;
}

}  // namespace computer::activity
