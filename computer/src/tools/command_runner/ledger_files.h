// File helpers shared by the ownership ledger's operations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys_error.h"
#include "tools/error.h"

namespace computer::tools::command_runner::ledger_files {

// Upper bound of every ledger file read back: an owner record holds a few
// paths, one report and one receipt, far below this.
inline constexpr std::size_t kMaxLedgerFileBytes = 256 * 1024;

// Names of the regular files in `directory` (links and other kinds left out).
SysResult<std::vector<std::string>> regular_files(const std::string& directory);

// Whether `path` is a regular file, not following a final link.
bool is_regular_file(const std::string& path);

// Reads `path` (bounded, no link followed) and parses it as strict JSON. A
// read failure gives the converted system error, a parse failure
// `invalid_message`.
ToolResult<nlohmann::json> read_json(const std::string& path, std::string_view invalid_message);

// Publishes `contents` as `directory`/`name` without replacing an existing
// file (EEXIST then), durably.
SysResult<void> publish_new(const std::string& directory, const std::string& name, std::string_view contents);

// The size of `path` as decimal text, "0" when it cannot be read.
std::string size_text(const std::string& path);

// The member `key` of `object` as a string, or nothing when absent or not a string.
const std::string* string_member(const nlohmann::json& object, std::string_view key);

}  // namespace computer::tools::command_runner::ledger_files
