// Runs the file tools by name: reads the tool arguments and wraps the text
// each tool returns as the tool result {"value": text}.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "scope/scope.h"
#include "tools/error.h"

namespace computer::tools::file_execution {

inline constexpr std::string_view kReadFile = "computer.Directory.read_file";
inline constexpr std::string_view kWriteFile = "computer.Directory.write_file";
inline constexpr std::string_view kApplyPatch = "computer.Directory.apply_patch";

// `args` is the tool's argument object; `working_directory` is absolute.
// Blocking. Fails with "not a file tool" for any other tool name. Under a
// scope every path is reached beneath the allowed folders.
ToolResult<nlohmann::json> execute_file(std::string_view tool_name, const nlohmann::json& args,
                                        std::string_view working_directory);
ToolResult<nlohmann::json> execute_file(std::string_view tool_name, const nlohmann::json& args,
                                        std::string_view working_directory, const scope::Scope& scope);

}  // namespace computer::tools::file_execution
