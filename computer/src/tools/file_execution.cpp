/*
 * Runs a file tool by exact name: run reads that tool's arguments through the payload helpers and
 * calls FileTools, and execute_file wraps the returned text as the object {"value": text}. The
 * overload without a scope passes scope::unconfined(). Errors from reading arguments or from the
 * tool are passed on unchanged.
 */
#include "tools/file_execution.h"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/file_tools.h"
#include "tools/payload.h"

namespace computer::tools::file_execution {

namespace {

struct ReadOptions {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

// `options` may be absent or null; otherwise an object whose `offset` and
// `limit`, when present, are integers >= 1.
ToolResult<ReadOptions> read_options(const nlohmann::json& args) {
  ReadOptions read;
  // Options are optional, so a non-object `args` gives empty options here and the problem is left
  // to the reading of `path`.
  if (!args.is_object()) return read;
  auto found = args.find("options");
  if (found == args.end() || found->is_null()) return read;
  auto options = payload::record(*found, "read_file options");
  if (!options) return std::unexpected(std::move(options.error()));
  // Each pair binds a key to the field it fills, and payload::integer receives the lower bound 1
  // from the rule above.
  for (auto [key, slot] : {std::pair{"offset", &read.offset}, std::pair{"limit", &read.limit}}) {
    if (!(*options)->contains(key)) continue;
    auto value = payload::integer(**options, key, 1);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  return read;
}

ToolResult<std::string> run(std::string_view tool_name, const nlohmann::json& args,
                            std::string_view working_directory, const scope::Scope& scope) {
  if (tool_name == kApplyPatch) {
    auto patch = payload::text(args, "patch");
    if (!patch) return std::unexpected(std::move(patch.error()));
    return FileTools::apply_patch(*patch, working_directory, scope);
  }
  if (tool_name == kWriteFile) {
    auto path = payload::text(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto content = payload::text(args, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    return FileTools::write_file(*path, *content, working_directory, scope);
  }
  if (tool_name == kReadFile) {
    // Options are read before the path, so a bad options value is reported even when the path is
    // also missing.
    auto options = read_options(args);
    if (!options) return std::unexpected(std::move(options.error()));
    auto path = payload::text(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    // An absent offset stays nullopt here; read_file_text then starts at 1.
    return FileTools::read_file_text(*path, working_directory, options->offset, options->limit, scope);
  }
  return std::unexpected(ToolError::failed("not a file tool"));
}

}  // namespace

ToolResult<nlohmann::json> execute_file(std::string_view tool_name, const nlohmann::json& args,
                                        std::string_view working_directory) {
  return execute_file(tool_name, args, working_directory, scope::unconfined());
}

ToolResult<nlohmann::json> execute_file(std::string_view tool_name, const nlohmann::json& args,
                                        std::string_view working_directory, const scope::Scope& scope) {
  auto text = run(tool_name, args, working_directory, scope);
  if (!text) return std::unexpected(std::move(text.error()));
  nlohmann::json result = nlohmann::json::object();
  result["value"] = std::move(*text);
  return result;
}

}  // namespace computer::tools::file_execution
