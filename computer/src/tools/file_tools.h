// The agent tools that read, write and patch files under a working directory.
//
// Each returns a text meant for a language model. All of them block; the
// dispatcher runs them on a worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scope/beneath.h"
#include "tools/error.h"

namespace computer::tools {

// Under a scope (scope/beneath.h) every path is reached beneath its allowed
// folder; a path outside, or a change in a read-only folder, fails with code
// EACCES and the scope's refusal as the message.
class FileTools {
 public:
  // Most lines one read returns.
  static constexpr std::size_t kMaxReadLines = 2'000;
  // Longest line, in UTF-16 code units, a windowed read returns uncut.
  static constexpr std::size_t kMaxLineUnits = 2'000;
  // Most bytes one read returns, notice included.
  static constexpr std::size_t kMaxReadBytes = 262'144;

  // Reads a text file (UTF-8, invalid sequences replaced). A small file read
  // without options comes back unchanged; otherwise lines from `offset`
  // (1-based, default 1) are returned, at most `limit` and kMaxReadLines of
  // them, long lines cut, and a Chinese notice names the offset to continue at
  // when the window stops before the end.
  static ToolResult<std::string> read_file_text(std::string_view path,
                                                std::string_view working_directory,
                                                std::optional<std::uint64_t> offset,
                                                std::optional<std::uint64_t> limit,
                                                const scope::Scope& scope = scope::unconfined());

  // Replaces the file with `content` (following symbolic links, creating
  // missing parent directories; see files::write_whole_file) and reports the
  // byte count.
  static ToolResult<std::string> write_file(std::string_view path, std::string_view content,
                                            std::string_view working_directory,
                                            const scope::Scope& scope = scope::unconfined());

  // Applies a patch. Nothing is touched when the patch does not parse or
  // match; a step that fails stops the rest and the applied ones stay.
  static ToolResult<std::string> apply_patch(std::string_view patch,
                                             std::string_view working_directory,
                                            const scope::Scope& scope = scope::unconfined());
};

}  // namespace computer::tools
