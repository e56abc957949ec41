// The values of browsing: the options a request gives, the entries found and
// a page of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace computer::management::browse {

inline constexpr std::uint32_t kMaxLimit = 1000;

struct BrowseOptions {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> sort;   // "name_asc" or "name_desc"
  std::optional<std::string> query;  // search text
  std::optional<std::string> kind;   // "file" or "directory"
  std::optional<bool> include_hidden;

  std::uint64_t effective_limit() const { return limit.value_or(kMaxLimit); }

  // Reads the options from a request's params (null reads as no options;
  // unknown keys are ignored). The error is the reader's text, for example
  // "invalid type: string \"x\", expected usize".
  static std::expected<BrowseOptions, std::string> from_params(const nlohmann::json& params);
};

// The message of the first rule the options break ("limit must be between
// 1 and 1000", "invalid sort", "invalid kind"), if any.
std::optional<std::string> validate(const BrowseOptions& options);

enum class EntryType : std::uint8_t { File, Directory, Symlink };

struct FileEntry {
  std::string name;  // last component as text (invalid UTF-8 replaced)
  std::string path;  // full path as text
  EntryType type = EntryType::File;
  std::optional<std::uint64_t> size;  // regular files only

  // {"name", "path", "type", "size" (regular files only)}
  nlohmann::json to_json() const;
};

std::string_view type_text(EntryType type);

struct Page {
  std::vector<FileEntry> entries;
  bool truncated = false;
  std::optional<std::string> next_cursor;
};

}  // namespace computer::management::browse
