#include "safe_file/write_atomic.h"

#include "safe_file/unix.h"

namespace computer::safe_file {

namespace write_atomic_lock {
// Constant-initialised, so it is usable before any other static is built.
// A std::mutex cannot be left unusable by a holder that failed (the guard
// releases it during unwinding), so there is no "poisoned" state to report.
std::mutex WRITES;
}  // namespace write_atomic_lock

tools::ToolResult<void> write_atomic(std::string_view absolute_path, std::string_view contents,
                                     bool create_only, std::optional<std::string_view> expected,
                                     std::uint64_t max_bytes) {
  std::lock_guard hold(write_atomic_lock::WRITES);
  return unix::write_atomic(absolute_path, contents, create_only, expected, max_bytes);
}

tools::ToolResult<void> write_atomic_in(int directory, const std::string& name, std::string_view contents,
                                        bool create_only, std::optional<std::string_view> expected,
                                        std::uint64_t max_bytes) {
  std::lock_guard hold(write_atomic_lock::WRITES);
  return unix::write_atomic_in(directory, name, contents, create_only, expected, max_bytes);
}

}  // namespace computer::safe_file
