// Browsing for the service's user interface: a directory listing in a stable
// order with paging, and a name search below a directory ranked by relevance.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "management/browse_types.h"
#include "scope/beneath.h"
#include "management/ignore_sources.h"

namespace computer::management::browse {

// The `identity` of an entry for entry_json (the entry's own, links not
// followed), or nullopt when it has none.
using IdentityOf = std::function<std::optional<nlohmann::json>(const std::string& path)>;

// Under a scope, the listed or searched directory is opened beneath its
// allowed folder (scope/beneath.h); the walk below it never follows links.

// files-list: the completed or failed outcome. The working directory and a
// string params.path have been validated by the caller. Blocking.
nlohmann::json files_list(const std::string& working_directory, const nlohmann::json& params,
                          const IdentityOf& identity_of, const scope::Scope& scope = scope::unconfined());

// files-search: as files_list; `superseded` is asked as the walk goes, and a
// true answer abandons the search with search_superseded.
nlohmann::json files_search(const std::string& working_directory, const nlohmann::json& params,
                            const std::function<bool()>& superseded, const IdentityOf& identity_of,
                            const scope::Scope& scope = scope::unconfined());
// As above, with the git environment given instead of read from the process.
nlohmann::json files_search(const std::string& working_directory, const nlohmann::json& params,
                            const std::function<bool()>& superseded, const IdentityOf& identity_of,
                            const ignore::GitEnvironment& git, const scope::Scope& scope = scope::unconfined());

// FileEntry::to_json, with `identity` added when params.include_identity is true.
nlohmann::json entry_json(const FileEntry& entry, const nlohmann::json& params, const IdentityOf& identity_of);

// Orders entries by their lowercased names, then names, then paths (bytes).
bool compare_names(const FileEntry& a, const FileEntry& b);

// One level of `path`, sorted by name ("name_desc": the exact reverse), one
// page of it. The error is a message (a system error's text, a rule of
// validate, "invalid cursor").
std::expected<Page, std::string> list(const std::string& path, const BrowseOptions& options,
                                      bool default_include_hidden, const scope::Scope& scope = scope::unconfined());

struct Superseded {};
using SearchResult = std::variant<Page, Superseded>;

// Entries below `root` whose names contain the query (case folded), at most
// limit + 1 of them, best first; then one page of them.
std::expected<SearchResult, std::string> search(const std::string& root, const BrowseOptions& options,
                                                const std::function<bool()>& superseded,
                                                const ignore::GitEnvironment& git, const scope::Scope& scope = scope::unconfined());

// The walk of a search: candidates in the order found, each path once,
// stopping after limit + 1. nullopt when superseded.
std::expected<std::optional<std::vector<FileEntry>>, std::string> collect_name_matches(
    const std::string& root, std::string_view query, const std::optional<std::string>& kind, bool include_hidden,
    std::uint64_t limit, const std::function<bool()>& superseded, const ignore::GitEnvironment& git,
    const scope::Scope& scope = scope::unconfined());

}  // namespace computer::management::browse
