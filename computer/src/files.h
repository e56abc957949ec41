// Plain file operations on paths received from the server: validation,
// lexical resolution, an atomic whole-file replacement and a text read that
// holds only its head and tail.
//
// These follow symbolic links; the no-follow operations live in safe_file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys_error.h"
#include "unique_fd.h"

struct stat;

namespace computer::files {

// Longest text `read_file` returns whole; longer text keeps a head and a tail.
inline constexpr std::size_t kReadLimit = 262'144;
inline constexpr std::size_t kReadHeadTail = 131'060;
inline constexpr std::string_view kOmittedMarker = "\n... output omitted ...\n";

// Fails with kind InvalidInput, "path must be nonempty and contain no NUL",
// or, when `require_absolute` is set and the path is relative,
// "working directory must be absolute".
SysResult<void> validate_local_path(std::string_view path, bool require_absolute);

// Resolves `path` against `working_directory` lexically: "." is dropped,
// ".." removes the last component when there is one (so "/.." stays),
// nothing on disk is consulted. Never returns an empty path.
std::string resolve(std::string_view working_directory, std::string_view path);

// Writes all of `contents` to an open file, retrying short and interrupted writes.
SysResult<void> write_all(int fd, std::string_view contents);

// Opens a path (following symbolic links) that must name a regular file,
// non-blocking and close-on-exec, `flags` added (O_RDONLY, ...). A directory
// gives EISDIR, any other non-regular file InvalidInput "not a regular file".
SysResult<UniqueFd> open_regular_file(const std::string& path, int flags);

// Reads a whole file (following symbolic links).
SysResult<std::string> read_whole_file(const std::string& path);
// Reads an open file to its end.
SysResult<std::string> read_all(int fd);

// Replaces the whole file atomically, following symbolic links: a temporary
// in the final file's directory is written, flushed and renamed over it, and
// the directory is flushed. The file keeps its permission bits (and, where
// this process may, its owner and group); a new one gets 0666 less the umask.
// On failure the old file is unchanged, no temporary is left, and the error
// is the failing call's. A file with several hard links, or whose directory
// refuses this process a new entry, is truncated and written in place
// instead. Missing parent directories are not created.
SysResult<void> write_whole_file(const std::string& path, std::string_view contents);

// write_whole_file's replacement of the entry `name` of the open directory
// `directory` (open for reading, so that it can be flushed): a temporary
// beside it is written, flushed and renamed over it, then the directory is
// flushed. `old` is the status of the file replaced, whose permission bits
// (and owner and group, where this process may) the new one takes, or null
// for a new file (0666 less the umask).
SysResult<void> replace_at(int directory, const std::string& name, const struct stat* old,
                           std::string_view contents);

// As write_whole_file, but creates missing parent directories when the first
// attempt finds none.
SysResult<void> write_file_creating_parents(const std::string& path, std::string_view contents);

// Creates `path` and its missing parents with mode 0777 before the umask.
SysResult<void> create_directories(const std::string& path);

struct TextRead {
  std::string text;
  bool truncated = false;
};

// Reads a file as UTF-8 text (invalid sequences replaced). Text over
// kReadLimit bytes is cut to head + kOmittedMarker + tail on character boundaries.
SysResult<TextRead> read_file(std::string_view path, std::string_view working_directory);
// read_file's work on an open file, reading `chunk_size` bytes at a time; only
// the head and the tail of the text are held.
SysResult<TextRead> read_text(int fd, std::size_t chunk_size);

// The parent of a path ("" when it has none), as Path::parent would give it.
std::string parent_of(std::string_view path);

}  // namespace computer::files
