// System-call layer of the safe file operations: a directory walk from "/"
// that never follows a symbolic link, and the opens built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/error.h"
#include "unique_fd.h"

namespace computer::safe_file::unix {

using tools::ToolError;
using tools::ToolResult;

// The directory that holds a target, open, and the target's final name.
struct Parent {
  UniqueFd directory;
  std::string name;
};

// A path component as a name for openat; a NUL inside gives
// execution_failed "path contains NUL".
ToolResult<std::string> name(std::string_view component);

// openat(directory, name, flags | O_CLOEXEC, 0600); ELOOP becomes code ELOOP,
// "symlinks are not followed"; other failures by the system-error table.
ToolResult<UniqueFd> open(int directory, const std::string& name, int flags);

// The ToolError of the calling thread's errno (ELOOP as in `open`).
ToolError os_error();

// Walks an absolute path from "/" with O_NOFOLLOW | O_DIRECTORY at every step.
// Repeated slashes and "." are dropped; ".." is opened as it stands. The root,
// or a path ending in "..", has no file name (EISDIR).
ToolResult<Parent> parent(std::string_view absolute_path);

// Walks, then opens the target read-only, non-blocking, without following it.
ToolResult<UniqueFd> open_read(std::string_view absolute_path);

// The atomic write of the entry `name` of the open directory `directory`
// (write_atomic after its walk); callers hold WRITES.
ToolResult<void> write_atomic_in(int directory, const std::string& name, std::string_view contents,
                                 bool create_only, std::optional<std::string_view> expected,
                                 std::uint64_t max_bytes);

// The atomic write itself; callers use safe_file::write_atomic, which holds WRITES.
ToolResult<void> write_atomic(std::string_view absolute_path, std::string_view contents,
                              bool create_only, std::optional<std::string_view> expected,
                              std::uint64_t max_bytes);

}  // namespace computer::safe_file::unix
