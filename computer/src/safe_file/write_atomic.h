// Atomic, optionally conditional, replacement of a file, serialised within
// the process.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/error.h"

namespace computer::safe_file {

namespace write_atomic_lock {
// Held for the whole of every atomic write of this process, so that two
// writes never interleave their comparison and publication. It does not
// guard against other processes.
extern std::mutex WRITES;
}  // namespace write_atomic_lock

// Writes `contents` to a temporary next to `absolute_path`, flushes it and
// renames it over the target (or, with `create_only`, links it, failing with
// EEXIST when the name exists). With `expected`, the current file must hold
// exactly that text (at most `max_bytes` bytes) and its permissions are kept.
// No symbolic link is followed anywhere on the path. On failure the target
// is unchanged and no temporary remains.
tools::ToolResult<void> write_atomic(std::string_view absolute_path, std::string_view contents,
                                     bool create_only, std::optional<std::string_view> expected,
                                     std::uint64_t max_bytes);

// The same for the entry `name` of the open directory `directory`, found by
// the caller (beneath an allowed folder, for instance).
tools::ToolResult<void> write_atomic_in(int directory, const std::string& name, std::string_view contents,
                                        bool create_only, std::optional<std::string_view> expected,
                                        std::uint64_t max_bytes);

}  // namespace computer::safe_file
