// SnapshotRequest: what a file-snapshot request asks for, read from its params.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "management/snapshot_error.h"

namespace computer::management::snapshot {

// No snapshot is larger than this (256 MiB), whatever max_bytes says.
inline constexpr std::uint64_t kMaxSnapshotBytes = 268'435'456;

struct SnapshotRequest {
  std::string path;    // non-empty; relative to the working directory unless absolute
  std::string app_id;  // non-empty
  bool file_only = false;
  std::optional<std::uint64_t> max_bytes;

  // max_bytes when given and below kMaxSnapshotBytes, else kMaxSnapshotBytes.
  std::uint64_t limit() const;

  // `path` and `app_id` must be non-empty strings, else management_failed
  // "path and app_id are required". `file_only` counts only as a boolean
  // (false otherwise); `max_bytes` only as a non-negative integer (absent
  // otherwise).
  static SnapshotResult<SnapshotRequest> from_params(const nlohmann::json& params);
};

}  // namespace computer::management::snapshot
