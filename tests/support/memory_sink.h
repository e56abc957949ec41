// A command's output kept in memory, for tests of the command machinery.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tools/command_process.h"

namespace test_support {

// Output kept in memory, with an optional quota that refuses a chunk whole.
class MemorySink : public computer::tools::command_process::OutputSink {
 public:
  // The default SIZE_MAX quota never refuses a chunk; path is only reported back by path().
  explicit MemorySink(std::size_t quota = SIZE_MAX, std::string path = "/dev/null")
      : quota_(quota), path_(std::move(path)) {}

  // A chunk refused by the quota still counts toward largest_chunk_. The test is written as quota_
  // - data_.size(), which cannot underflow because data_ never grows past quota_. Example: quota
  // 10, 8 bytes kept, 3-byte chunk: 2 < 3, so nothing is appended and false is returned.
  computer::tools::ToolResult<bool> append(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(computer::tools::ToolError::failed("output file is closed"));
    largest_chunk_ = std::max(largest_chunk_, bytes.size());
    if (quota_ - data_.size() < bytes.size()) return false;
    data_.append(bytes);
    return true;
  }
  // Repeated calls succeed; every append after the first close fails.
  computer::tools::ToolResult<void> close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return {};
  }

  std::string path() const override { return path_; }
  std::uint64_t bytes() const override {
    std::lock_guard lock(mutex_);
    return data_.size();
  }

  std::string data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t largest_chunk() const {
    std::lock_guard lock(mutex_);
    return largest_chunk_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t quota_;
  std::string path_;
  std::string data_;
  bool closed_ = false;
  std::size_t largest_chunk_ = 0;
};

}  // namespace test_support
