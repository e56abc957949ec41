/*
 * Implements checks on paths from the server, lexical path resolution, directory creation and
 * reads of whole or head-and-tail text over raw descriptors. resolve works on strings only, and
 * parent_of feeds create_directories, which recurses upward until it reaches a directory that
 * exists. write_file_creating_parents calls write_whole_file again after creating parents, and
 * only when the first attempt reports NotFound. Reads go through open_regular_file, which refuses
 * anything but a regular file before a byte is read. read_text streams chunks and keeps only a
 * bounded head and a rolling tail, so memory stays near twice kReadHeadTail whatever the file
 * size.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "text_chunks.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::files {

SysResult<void> validate_local_path(std::string_view path, bool require_absolute) {
  // A NUL is refused because the C string system calls would silently cut the path at it.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        SysError::custom(ErrorKind::InvalidInput, "path must be nonempty and contain no NUL"));
  }
  if (require_absolute && path.front() != '/') {
    return std::unexpected(
        SysError::custom(ErrorKind::InvalidInput, "working directory must be absolute"));
  }
  return {};
}

std::string resolve(std::string_view working_directory, std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = path;
  } else {
    joined = working_directory;
    // The slash is added only when needed, so "/" with "x" gives "/x", not "//x", and an empty
    // path leaves the working directory as it is.
    if (!joined.empty() && joined.back() != '/' && !path.empty()) joined.push_back('/');
    joined += path;
  }

  bool absolute = !joined.empty() && joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Example: "/a/b" with "../c/./d" is joined as "/a/b/../c/./d", giving parts a, b, then ".."
    // pops b, then c and d, and the result is "/a/c/d".
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result.push_back('/');
    result += parts[i];
  }
  // An empty result comes only from a relative path that cancels itself out, such as "a/..", which
  // gives ".".
  return result.empty() ? "." : result;
}

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return "";
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

// The open is non-blocking and the type is checked before any read or
// write: a FIFO would otherwise hold a file job forever, and a device such
// as /dev/zero would never end.
SysResult<UniqueFd> open_regular_file(const std::string& path, int flags) {
  int fd;
  // The 0666 mode matters only when the caller's flags include O_CREAT.
  while ((fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666)) < 0) {
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(SysError::last());
  // A directory is reported with the errno that open itself would give for writing one, so callers
  // see the usual EISDIR.
  if (S_ISDIR(st.st_mode)) return std::unexpected(SysError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(SysError::custom(ErrorKind::InvalidInput, "not a regular file"));
  }
  return file;
}

SysResult<std::string> read_whole_file(const std::string& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_all(fd->get());
}

SysResult<std::string> read_all(int fd) {
  // Read straight into the result, sized from fstat; the file may still grow
  // or shrink while it is read, so the size is only a first guess.
  struct stat st{};
  std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte beyond the expected size lets a file of exactly that size end without a doubling: a
  // 100-byte file gets a 101-byte buffer, the first read fills 100 and the next returns 0.
  std::string data(expected + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // Doubling keeps the number of resizes logarithmic when the file has grown past its fstat
    // size.
    if (filled == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

SysResult<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last());
    }
    // A short write just drops the written prefix and loops for the rest.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SysResult<void> create_directories(const std::string& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A name held by something other than a directory cannot be made into one, so EEXIST is
    // returned.
    return std::unexpected(SysError::from_errno(EEXIST));
  }
  std::string parent = parent_of(path);
  // The recursion ends at "" for a relative path or at an existing ancestor, such as "/", whose
  // stat succeeds.
  if (!parent.empty() && parent != path) {
    if (auto made = create_directories(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int saved = errno;
  // Another thread or process may have made it meanwhile.
  if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(SysError::from_errno(saved));
}

SysResult<void> write_file_creating_parents(const std::string& path, std::string_view contents) {
  auto first = write_whole_file(path, contents);
  // Success and every error other than NotFound are returned as they are; only a missing directory
  // gets a second attempt.
  if (first || first.error().kind() != ErrorKind::NotFound) return first;
  std::string parent = parent_of(path);
  if (!parent.empty()) {
    if (auto made = create_directories(parent); !made) return made;
  }
  return write_whole_file(path, contents);
}

SysResult<TextRead> read_text(int fd, std::size_t chunk_size) {
  // Only the head (one byte past the limit, to find its character boundary)
  // and a rolling tail of the text are kept, never the whole text.
  TextChunks chunks(fd, chunk_size);
  std::string head;
  std::string tail;
  std::uint64_t total = 0;
  for (;;) {
    auto piece = chunks.next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    std::string_view text = *piece;
    total += text.size();
    // Once the head holds kReadLimit + 1 bytes it stops growing; that one extra byte is what shows
    // the text is over the limit.
    if (head.size() <= kReadLimit) {
      head.append(text.substr(0, kReadLimit + 1 - head.size()));
    }
    if (text.size() >= kReadHeadTail) {
      // A piece at least kReadHeadTail long holds the whole new tail by itself, so the tail is
      // replaced outright.
      tail.assign(text.substr(text.size() - kReadHeadTail));
    } else {
      tail.append(text);
      // Trimmed in steps of at least kReadHeadTail bytes, so each byte moves
      // at most once.
      if (tail.size() >= 2 * kReadHeadTail) tail.erase(0, tail.size() - kReadHeadTail);
    }
  }
  // At or under the limit the head holds the entire text.
  if (total <= kReadLimit) return TextRead{std::move(head), false};

  // Two halves of 131060 bytes plus the 24-byte marker make exactly 262144, so a cut text never
  // exceeds kReadLimit.
  std::size_t head_end = utf8::floor_char_boundary(head, kReadHeadTail);
  // The tail here holds at least kReadHeadTail bytes, because total exceeds kReadLimit and
  // trimming never leaves fewer.
  std::string_view last = std::string_view(tail).substr(tail.size() - kReadHeadTail);
  // The tail starts at the first character that begins in its last kReadHeadTail bytes.
  std::size_t tail_start = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are skipped until a lead byte
  // is found.
  while (tail_start < last.size() && (static_cast<unsigned char>(last[tail_start]) & 0xC0) == 0x80) {
    ++tail_start;
  }
  std::string cut;
  cut.reserve(head_end + kOmittedMarker.size() + (last.size() - tail_start));
  cut.append(std::string_view(head).substr(0, head_end));
  cut.append(kOmittedMarker);
  cut.append(last.substr(tail_start));
  return TextRead{std::move(cut), true};
}

SysResult<TextRead> read_file(std::string_view path, std::string_view working_directory) {
  // The path is resolved against the working directory lexically before it is opened, so ".." is
  // applied to the string, not after following links.
  auto fd = open_regular_file(resolve(working_directory, path), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_text(fd->get(), kTextChunk);
}

}  // namespace computer::files
