/*
 * Carries out the two whole-file management operations. execute checks the operation name,
 * validates and resolves params.path against the working directory, then hands the absolute path
 * to read_complete or write. Reading opens the file without following links, requires a regular
 * file within max_bytes, reads at most one byte past that limit and requires valid UTF-8. Writing
 * checks mode and expected_content together and writes atomically through safe_file, by directory
 * descriptor when the scope is confined. It then flushes the holding directory and answers with
 * the file's stat record from filesystem::metadata.
 */
#include "management/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "files.h"
#include "management/filesystem.h"
#include "management/json_member.h"
#include "platform/platform.h"
#include "safe_file/unix.h"
#include "safe_file/write_atomic.h"
#include "utf8.h"

namespace computer::management::file_io {
namespace {

using nlohmann::json;
using tools::ToolError;
using tools::ToolResult;

// Used for three refusals: a stat size above max_bytes, more bytes read than max_bytes, and
// conditional content above kCompareLimit.
ToolError too_large() {
  return ToolError::make(tools::codes::kEfbig, "file exceeds max_bytes; no partial content returned");
}

ToolResult<std::string> resolved_path(const std::string& working_directory, const json& params) {
  auto path = text(params, "path");
  if (!path) return std::unexpected(path.error());
  // The working directory and the requested path are validated separately, with different second
  // arguments, before they are joined. Either failure ends the operation before any file is
  // opened.
  if (auto valid = files::validate_local_path(working_directory, true); !valid) {
    return std::unexpected(ToolError::from(valid.error()));
  }
  if (auto valid = files::validate_local_path(*path, false); !valid) {
    return std::unexpected(ToolError::from(valid.error()));
  }
  return files::resolve(working_directory, *path);
}

std::optional<std::uint64_t> nonnegative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned JSON numbers pass as they are. Signed ones pass only when not negative, so -1 gives
  // nullopt, and floats, strings and null give nullopt too.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Reads until end of file or until `limit` bytes are held. Memory follows
// what the file holds, not the limit the server asked for.
ToolResult<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::string bytes;
  // The caller passes the stat size plus one. For example, size 10 with limit 101 reserves 11
  // bytes, so a file that did not grow is read without regrowing the buffer.
  bytes.reserve(static_cast<std::size_t>(std::min(size_hint, limit)));
  while (bytes.size() < limit) {
    std::size_t held = bytes.size();
    // Each read asks for at most one 64 KiB chunk and never more than the limit still allows. With
    // limit 101 and nothing held, it asks for 101 bytes.
    auto want = static_cast<std::size_t>(std::min(kChunk, limit - held));
    // The string is grown first so read() writes straight into its storage, then shrunk to the
    // bytes actually received.
    bytes.resize(held + want);
    ssize_t n = ::read(fd, bytes.data() + held, want);
    if (n < 0) {
      bytes.resize(held);
      // An interrupted read is retried after the size is restored, so no garbage bytes stay in the
      // result.
      if (errno == EINTR) continue;
      return std::unexpected(ToolError::last_os_error());
    }
    bytes.resize(held + static_cast<std::size_t>(n));
    // Zero bytes read means end of file, which is the normal way out when the file is smaller than
    // the limit.
    if (n == 0) break;
  }
  return bytes;
}

// A confined look-up's error as the safe operations report theirs: a link
// on the way is "symlinks are not followed".
ToolError confined_error(const SysError& error) {
  if (error.os_code() == ELOOP) return ToolError::make("ELOOP", "symlinks are not followed");
  return ToolError::from(error);
}

// safe_file::unix::open_read beneath the scope: no symbolic link anywhere
// below the allowed folder, non-blocking.
ToolResult<UniqueFd> open_read(const std::string& path, const scope::Scope& scope) {
  // Without confinement the library's own no-follow open is used as it stands.
  if (!scope.confined()) return safe_file::unix::open_read(path);
  auto file = scope::open(scope, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, scope::Access::kRead, 0,
                          platform::BeneathLinks::kNone);
  if (!file) return std::unexpected(confined_error(file.error()));
  return std::move(*file);
}

ToolResult<json> read_complete(const std::string& path, const json& params, const scope::Scope& scope) {
  // An absent max_bytes also gives nullopt, so the parameter is required.
  std::optional<std::uint64_t> max_bytes = nonnegative_integer(member(params, "max_bytes"));
  if (!max_bytes) return std::unexpected(ToolError::failed("max_bytes must be a nonnegative integer"));

  auto file = open_read(path, scope);
  if (!file) return std::unexpected(file.error());
  struct stat status{};
  if (::fstat(file->get(), &status) != 0) return std::unexpected(ToolError::last_os_error());
  // Directories get EISDIR. Every other non-regular type (FIFO, socket, device) gets EINVAL with
  // the same message.
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(ToolError::make(tools::codes::kEisdir, "not a regular file"));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(ToolError::make(tools::codes::kEinval, "not a regular file"));
  }
  auto size = static_cast<std::uint64_t>(status.st_size);
  // Refuses before reading anything when the stat size alone is already too large.
  if (size > *max_bytes) return std::unexpected(too_large());

  // One byte past the limit shows a file that grew since fstat.
  std::uint64_t limit =
      *max_bytes == std::numeric_limits<std::uint64_t>::max() ? *max_bytes : *max_bytes + 1;
  // With max_bytes 100 the limit is 101. If the file grew to 150 after fstat, 101 bytes come back
  // and the next check refuses. At the largest uint64 value the limit stays unchanged instead of
  // wrapping to 0.
  auto bytes = read_up_to(file->get(), limit, size + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > *max_bytes) return std::unexpected(too_large());
  // The content is returned as a JSON string, so bytes that are not UTF-8 are refused rather than
  // altered.
  if (!utf8::is_valid(*bytes)) {
    return std::unexpected(ToolError::make(tools::codes::kEilseq, "file is not valid UTF-8"));
  }
  return json{{"content", std::move(*bytes)}};
}

// The rename is durable only once the directory holding the new name is
// flushed. The file is replaced whether or not that flush succeeds, so a
// failure is not reported as a failed write.
void flush_directory_of(const std::string& path) {
  auto target = safe_file::unix::parent(path);
  // When the parent cannot be reached, no flush is attempted and the write still counts as done.
  if (target) platform::flush_directory(target->directory.get());
}

ToolResult<json> write(const std::string& path, const json& params, const scope::Scope& scope) {
  auto content = text(params, "content");
  if (!content) return std::unexpected(content.error());
  auto mode = text(params, "mode");
  if (!mode) return std::unexpected(mode.error());
  // Any other mode, including a different letter case, is refused before anything is written.
  if (*mode != "replace" && *mode != "create" && *mode != "conditional-replace") {
    return std::unexpected(ToolError::failed("mode must be replace, create, or conditional-replace"));
  }

  // A view into params, valid while params lives. It is passed down as the content the file must
  // currently hold.
  std::optional<std::string_view> expected;
  if (const json* value = member(params, "expected_content")) {
    if (!value->is_string()) {
      return std::unexpected(ToolError::failed("expected_content must be a string"));
    }
    expected = value->get_ref<const std::string&>();
  }
  // Valid combinations: replace with or without expected_content, conditional-replace with it, and
  // create without it.
  if (*mode == "conditional-replace" && !expected) {
    return std::unexpected(ToolError::failed("conditional-replace requires expected_content"));
  }
  if (*mode == "create" && expected) {
    return std::unexpected(ToolError::failed("expected_content requires replace mode"));
  }
  // Any replace with an expected content is conditional.
  if (expected && content->size() > kCompareLimit) return std::unexpected(too_large());

  if (scope.confined()) {
    // The directory is reached beneath the allowed folder with no link on
    // the way, then written in by descriptor, as the safe walk would.
    auto held = scope::parent(scope, path, scope::Access::kWrite, false, platform::BeneathLinks::kNone);
    if (!held) return std::unexpected(confined_error(held.error()));
    // Only "create" asks for a new file. Replace and conditional-replace both pass false, and
    // whether the write is conditional is decided by `expected` alone.
    auto written = safe_file::write_atomic_in(held->directory.get(), held->name, *content, *mode == "create",
                                              expected, kCompareLimit);
    if (!written) return std::unexpected(written.error());
    // The result is ignored for the same reason given on flush_directory_of.
    platform::flush_directory(held->directory.get());
    // The record is read again under the same scope, so it describes the file as now stored.
    return filesystem::metadata(path, false, scope);
  }
  auto written = safe_file::write_atomic(path, *content, *mode == "create", expected, kCompareLimit);
  if (!written) return std::unexpected(written.error());
  flush_directory_of(path);
  // The unconfined path stats without a scope, the same way it wrote.
  return filesystem::metadata(path);
}

}  // namespace

// The returned view points into params and is only valid while params lives.
ToolResult<std::string_view> text(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(ToolError::failed(std::string(key) + " must be a string"));
  }
  return std::string_view(value->get_ref<const std::string&>());
}

ToolResult<json> execute(std::string_view operation, const std::string& working_directory,
                         const json& params, const scope::Scope& scope) {
  // Only these two names are accepted, and an unknown one fails before any path is resolved.
  bool read = operation == "file-read-complete";
  if (!read && operation != "file-write-atomic") {
    return std::unexpected(ToolError::failed("unknown file IO operation: " + std::string(operation)));
  }
  auto path = resolved_path(working_directory, params);
  if (!path) return std::unexpected(path.error());
  return read ? read_complete(*path, params, scope) : write(*path, params, scope);
}

}  // namespace computer::management::file_io
