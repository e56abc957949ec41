/*
 * Turns files-list and files-search parameters into protocol outcomes. Each resolves the target
 * path against the working directory, parses the browse options, and lets refuse answer first when
 * the directory cannot be reached under the scope or the options are invalid; only then does it
 * call list or search and wrap the page, with identities added per entry by entry_json.
 */
#include "management/browse.h"

#include <sys/stat.h>

#include "files.h"
#include "management/failure.h"
#include "protocol.h"
#include "tools/error.h"

namespace computer::management::browse {

namespace {

constexpr std::string_view kInvalidOptions = "invalid browse options: ";
constexpr std::string_view kSuperseded = "a newer search replaced this request";

// params.path when it is a string, else ".", resolved against the working directory.
std::string target_path(const std::string& working_directory, const nlohmann::json& params) {
  // A missing or non-string path, or params that are not an object, falls back to ".", the working
  // directory itself.
  std::string path = ".";
  if (params.is_object()) {
    auto found = params.find("path");
    if (found != params.end() && found->is_string()) path = found->get<std::string>();
  }
  return files::resolve(working_directory, path);
}

// The parent as a path's parent is shown: null for "/" (or a path equal to
// its parent), "." for a single relative component.
nlohmann::json parent_json(const std::string& path) {
  // Trimming stops at one character, so "///" ends as "/" and reads as having no parent, while
  // "a/" is asked about as "a".
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == "/" || trimmed.empty()) return nullptr;
  std::string parent = files::parent_of(trimmed);
  if (parent.empty()) return ".";
  // Compared with the untrimmed path, so a parent_of that returns its input gives null rather than
  // a parent equal to the path.
  if (parent == path) return nullptr;
  return parent;
}

nlohmann::json entries_json(const std::vector<FileEntry>& entries, const nlohmann::json& params,
                            const IdentityOf& identity_of) {
  nlohmann::json array = nlohmann::json::array();
  for (const FileEntry& entry : entries) array.push_back(entry_json(entry, params, identity_of));
  return array;
}

// The directory's metadata (links followed), then the options; the failed
// outcome when either is refused.
std::optional<nlohmann::json> refuse(const std::string& path, const std::expected<BrowseOptions, std::string>& options,
                                     const scope::Scope& scope) {
  // The scope check comes first, so an unreachable directory is reported even when the options are
  // also invalid.
  if (auto found = scope::status(scope, path, true); !found) return failure(found.error());
  if (!options) {
    return protocol::failed(tools::codes::kManagementFailed, std::string(kInvalidOptions) + options.error());
  }
  return std::nullopt;
}

void add_page(nlohmann::json& result, const char* key, const Page& page, const nlohmann::json& params,
              const IdentityOf& identity_of) {
  result[key] = entries_json(page.entries, params, identity_of);
  result["truncated"] = page.truncated;
  if (page.next_cursor) result["nextCursor"] = *page.next_cursor;
}

}  // namespace

nlohmann::json entry_json(const FileEntry& entry, const nlohmann::json& params, const IdentityOf& identity_of) {
  nlohmann::json json = entry.to_json();
  // Identity needs object params, a non-empty identity_of and include_identity as boolean true; a
  // string "true" is ignored, and an entry whose identity_of gives nullopt simply has no identity
  // key.
  if (!params.is_object() || !identity_of) return json;
  auto flag = params.find("include_identity");
  if (flag == params.end() || !flag->is_boolean() || !flag->get<bool>()) return json;
  if (auto identity = identity_of(entry.path)) json["identity"] = std::move(*identity);
  return json;
}

nlohmann::json files_list(const std::string& working_directory, const nlohmann::json& params,
                          const IdentityOf& identity_of, const scope::Scope& scope) {
  const std::string path = target_path(working_directory, params);
  auto options = BrowseOptions::from_params(params);
  if (auto refused = refuse(path, options, scope)) return std::move(*refused);
  // Listing passes true as the default for hidden entries; search takes no such default.
  auto listed = list(path, *options, true, scope);
  if (!listed) return protocol::failed(tools::codes::kManagementFailed, listed.error());
  nlohmann::json result;
  result["directory"] = path;
  result["parent"] = parent_json(path);
  add_page(result, "entries", *listed, params, identity_of);
  return protocol::completed(std::move(result));
}

nlohmann::json files_search(const std::string& working_directory, const nlohmann::json& params,
                            const std::function<bool()>& superseded, const IdentityOf& identity_of,
                            const scope::Scope& scope) {
  // Reads the git environment from the process on each call.
  return files_search(working_directory, params, superseded, identity_of, ignore::GitEnvironment::from_process(),
                      scope);
}

nlohmann::json files_search(const std::string& working_directory, const nlohmann::json& params,
                            const std::function<bool()>& superseded, const IdentityOf& identity_of,
                            const ignore::GitEnvironment& git, const scope::Scope& scope) {
  const std::string path = target_path(working_directory, params);
  auto options = BrowseOptions::from_params(params);
  if (auto refused = refuse(path, options, scope)) return std::move(*refused);
  auto searched = search(path, *options, superseded, git, scope);
  if (!searched) return protocol::failed(tools::codes::kManagementFailed, searched.error());
  // A superseded walk fails with its own code, so the caller can tell it from an ordinary failure.
  if (std::holds_alternative<Superseded>(*searched)) {
    return protocol::failed(tools::codes::kSearchSuperseded, kSuperseded);
  }
  nlohmann::json result;
  result["directory"] = path;
  // Search results have no parent and carry their page under "matches" rather than "entries".
  add_page(result, "matches", std::get<Page>(*searched), params, identity_of);
  return protocol::completed(std::move(result));
}

}  // namespace computer::management::browse
