// Management operations that read or write one whole file exactly:
// file-read-complete (all of it or nothing) and file-write-atomic (create,
// replace, or replace only while the file holds what the server last read).
//
// Both block; callers on the event loop run them as blocking jobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scope/beneath.h"
#include "tools/error.h"

namespace computer::management::file_io {

// Largest current file a conditional write compares, and largest content
// it accepts.
inline constexpr std::uint64_t kCompareLimit = 262'144;

// The string member `key` of `params` (a view into it), or execution_failed
// "<key> must be a string".
tools::ToolResult<std::string_view> text(const nlohmann::json& params, std::string_view key);

// Runs "file-read-complete" or "file-write-atomic". The working directory
// must be absolute; params.path is resolved against it.
//   file-read-complete {path, max_bytes} → {"content": text}, never part of a file
//   file-write-atomic {path, content, mode, expected_content?} → the written
//     file's stat record
tools::ToolResult<nlohmann::json> execute(std::string_view operation,
                                          const std::string& working_directory,
                                          const nlohmann::json& params,
                                          const scope::Scope& scope = scope::unconfined());

}  // namespace computer::management::file_io
