/*
 * Reads browse options from request JSON, checks them, and renders entries as JSON. from_params
 * reads each member that is present and not null, and stops at the first member of the wrong type.
 * validate then rejects values that are well typed but out of range. type_text gives the entry
 * type names that to_json writes and that the kind filters of listing and search compare against.
 */
#include "management/browse_types.h"

#include "json_read.h"

namespace computer::management::browse {

namespace {

// A member that is absent or null reads as nullopt.
const nlohmann::json* present(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// Accepts either integer representation of a non-negative number, and refuses negatives and
// non-integers with the reader's usual wording.
std::expected<std::uint64_t, std::string> as_usize(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // Values built in code (not parsed) hold non-negative numbers as signed.
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(json_read::invalid_integer(value, "usize"));
  }
  return std::unexpected(json_read::invalid_type(value, "usize"));
}

}  // namespace

std::expected<BrowseOptions, std::string> BrowseOptions::from_params(const nlohmann::json& params) {
  BrowseOptions options;
  // Null params give options with every field unset, the same as an empty object.
  if (params.is_null()) return options;
  if (!params.is_object()) return std::unexpected(json_read::invalid_type(params, "struct BrowseOptions"));
  if (const auto* value = present(params, "limit")) {
    auto limit = as_usize(*value);
    if (!limit) return std::unexpected(std::move(limit.error()));
    options.limit = *limit;
  }
  // The four text fields share one loop through pointers to their members; the first non-string
  // among them ends the read with its error.
  for (auto [key, field] : {std::pair{"cursor", &options.cursor}, std::pair{"sort", &options.sort},
                            std::pair{"query", &options.query}, std::pair{"kind", &options.kind}}) {
    const auto* value = present(params, key);
    if (value == nullptr) continue;
    auto text = json_read::as_string(*value);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  if (const auto* value = present(params, "include_hidden")) {
    auto flag = json_read::as_bool(*value);
    if (!flag) return std::unexpected(std::move(flag.error()));
    options.include_hidden = *flag;
  }
  return options;
}

std::optional<std::string> validate(const BrowseOptions& options) {
  // A limit of 0 or 1001 is refused; an absent limit falls back to kMaxLimit through
  // effective_limit.
  if (options.limit && (*options.limit < 1 || *options.limit > kMaxLimit)) {
    return "limit must be between 1 and 1000";
  }
  if (options.sort && *options.sort != "name_asc" && *options.sort != "name_desc") return "invalid sort";
  if (options.kind && *options.kind != "file" && *options.kind != "directory") return "invalid kind";
  return std::nullopt;
}

std::string_view type_text(EntryType type) {
  switch (type) {
    case EntryType::Directory: return "directory";
    case EntryType::Symlink: return "symlink";
    // File leaves the switch and reaches the return below, which also covers any value outside the
    // enumerators.
    case EntryType::File: break;
  }
  return "file";
}

nlohmann::json FileEntry::to_json() const {
  nlohmann::json json;
  json["name"] = name;
  json["path"] = path;
  json["type"] = type_text(type);
  // size is written only when set, so the member is absent, not null, for entries without a size.
  if (size) json["size"] = *size;
  return json;
}

}  // namespace computer::management::browse
