#include "safe_file/comparison.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "utf8.h"

namespace computer::safe_file::comparison {
namespace {

using tools::ToolError;

ToolError too_large() {
  return ToolError::make(tools::codes::kEfbig,
                         "file exceeds max_bytes; no partial content returned");
}

// Reads until end of file or until `limit` bytes are held.
tools::ToolResult<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(size_hint, limit)));
  while (bytes.size() < limit) {
    std::size_t held = bytes.size();
    std::size_t want = static_cast<std::size_t>(std::min(kChunk, limit - held));
    bytes.resize(held + want);
    ssize_t n = ::read(fd, bytes.data() + held, want);
    if (n < 0 && errno == EINTR) {
      bytes.resize(held);
      continue;
    }
    if (n < 0) return std::unexpected(ToolError::last_os_error());
    bytes.resize(held + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

}  // namespace

tools::ToolResult<mode_t> compare(int fd, std::string_view expected, std::uint64_t max_bytes) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::unexpected(ToolError::last_os_error());
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(ToolError::make(tools::codes::kEinval, "not a regular file"));
  }
  auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_bytes) return std::unexpected(too_large());

  // One byte past the limit shows a file that grew since fstat.
  std::uint64_t limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  auto bytes = read_up_to(fd, limit, size + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > max_bytes) return std::unexpected(too_large());
  if (!utf8::is_valid(*bytes)) {
    return std::unexpected(ToolError::make(tools::codes::kEilseq, "file is not valid UTF-8"));
  }
  if (*bytes != expected) {
    return std::unexpected(
        ToolError::make(tools::codes::kFileConflict, "file changed since it was read"));
  }
  return status.st_mode;
}

}  // namespace computer::safe_file::comparison
