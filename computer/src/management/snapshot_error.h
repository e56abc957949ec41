// SnapshotError: why a file snapshot failed, as the code and message of the
// failed outcome it becomes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sys_error.h"

namespace computer::management::snapshot {

struct SnapshotError {
  std::string code;
  std::string message;

  // Code by the error's kind (ENOENT, EACCES, EEXIST, ENOTDIR, else
  // management_failed); message its display text.
  static SnapshotError from_system(const SysError& error);
  // Code management_failed: a refused request or an upload problem.
  static SnapshotError failed(std::string message);

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

template <typename T>
using SnapshotResult = std::expected<T, SnapshotError>;

inline constexpr std::string_view kRequestIncomplete = "path and app_id are required";
inline constexpr std::string_view kNotRegularFile = "snapshot path must be a regular file";
inline constexpr std::string_view kNotFileOrDirectory = "snapshot path must be a regular file or directory";
inline constexpr std::string_view kFileTooLarge = "file snapshot too large";
inline constexpr std::string_view kDirectoryTooLarge = "directory snapshot too large";
inline constexpr std::string_view kReceiptMismatch = "blob receipt mismatch";
inline constexpr std::string_view kStopped = "Computer stopped";
inline constexpr std::string_view kNoTransport = "file snapshot transport is not configured";

}  // namespace computer::management::snapshot
