// The AGENTS.md tools: discovery of the instruction files that apply to a
// directory (the directory and its ancestors), and a guarded read of one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "scope/beneath.h"
#include "tools/error.h"

namespace computer::tools::agents {

inline constexpr std::string_view kAgentsRead = "computer.Directory.agents_read";
inline constexpr std::string_view kAgentsDiscover = "computer.Directory.agents_discover";

inline constexpr std::string_view kFileName = "AGENTS.md";
// Largest AGENTS.md that is read.
inline constexpr std::size_t kMaxBytes = 65'536;
// Directories examined by discovery, the starting directory included.
inline constexpr std::size_t kMaxAncestors = 128;
// Nested dangling symbolic links followed while canonicalising a target.
inline constexpr std::size_t kMaxLinkDepth = 40;

// Runs agents_read or agents_discover. `args` is the tool's argument object,
// `working_directory` the absolute directory the tool runs in. Blocking.
//   agents_read:     {"body", "path", "scope"}
//   agents_discover: {"candidates": [{"path", "scope"}...], "directory",
//                     "issues": [{"message", "path"}...]}
// Any other tool name fails with "not an AGENTS operation".
ToolResult<nlohmann::json> execute(std::string_view tool_name, const nlohmann::json& args,
                                   std::string_view working_directory,
                                      const scope::Scope& scope = scope::unconfined());

// The canonical form of a path that may not exist yet: its longest existing
// prefix canonicalised (a dangling symbolic link on the way is followed to its
// target, which counts one level of `depth`), then the missing components
// appended lexically. Callers start with depth 0.
ToolResult<std::string> canonical_or_normalized_inner(const std::string& path, std::size_t depth);

// The text of an AGENTS.md file at a canonical absolute path, refusing a
// symbolic link, anything but a regular file, more than kMaxBytes and text
// that is not UTF-8.
ToolResult<std::string> read(std::string_view file_path);

}  // namespace computer::tools::agents
