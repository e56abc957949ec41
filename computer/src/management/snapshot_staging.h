// StagingDirectory: the private temporary directory a snapshot is staged in,
// removed with its content when the owner is dropped.
#pragma once

#include <string>

#include "sys_error.h"

namespace computer::management::snapshot {

inline constexpr std::string_view kStagingPrefix = "vorn-computer-snapshot-";
inline constexpr std::string_view kStagedFileName = "snapshot";

class StagingDirectory {
 public:
  // Owns nothing.
  StagingDirectory() = default;
  // A new directory, mode 0700, named kStagingPrefix and a random suffix, in
  // the system temporary directory ($TMPDIR when set, else /tmp).
  static SysResult<StagingDirectory> create();

  // Removes the staged file and the directory (blocking). Failures are
  // reported on standard error: there is nobody left to hand them to.
  ~StagingDirectory();
  StagingDirectory(StagingDirectory&& other) noexcept;
  StagingDirectory& operator=(StagingDirectory&& other) noexcept;
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  // Empty when nothing is owned.
  const std::string& path() const { return path_; }
  // The staged file inside it.
  std::string file() const { return path_ + "/" + std::string(kStagedFileName); }

 private:
  explicit StagingDirectory(std::string path) : path_(std::move(path)) {}
  void remove();

  std::string path_;
};

}  // namespace computer::management::snapshot
