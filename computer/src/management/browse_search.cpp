/*
 * Searches the tree under a root for entry names that contain the query, ignoring case.
 * collect_name_matches drives the walker with a visitor that filters by kind and name, stats
 * regular files for their size, and stops early when the search is superseded or when it has one
 * match past the limit. search validates the request, ranks the matches by path_match_score and
 * then natural path order, and pages them under a "relevance" scope text. A superseded search
 * returns Superseded rather than an error, whether that is seen before, during or after the walk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "management/browse.h"
#include "management/browse_page.h"
#include "management/browse_text.h"
#include "management/walker.h"
#include "utf8.h"

namespace computer::management::browse {

std::expected<std::optional<std::vector<FileEntry>>, std::string> collect_name_matches(
    const std::string& root, std::string_view query, const std::optional<std::string>& kind, bool include_hidden,
    std::uint64_t limit, const std::function<bool()>& superseded, const ignore::GitEnvironment& git,
    const scope::Scope& scope) {
  // The query is lowercased once here, as contains_folded expects, and scratch is reused for every
  // visited name.
  const std::string lowered_query = lowercase(query);
  std::vector<FileEntry> matches;
  // A pre-order walk without links visits each path once and every directory
  // before what it holds, so the ancestors of an entry were candidates of
  // their own already; the set only guards the "once" that the result promises.
  std::unordered_set<std::string> kept;
  std::string scratch;
  bool abandoned = false;
  auto visit = [&](const walk::Entry& entry) {
    // Checked at every visited entry, so a newer search stops this walk within one entry;
    // abandoned tells the caller the matches are incomplete.
    if (superseded && superseded()) {
      abandoned = true;
      return walk::Next::Stop;
    }
    // Kind and name are tested before any text conversion or stat, so a non-matching entry costs
    // neither.
    if (kind && *kind != type_text(entry.type)) return walk::Next::Continue;
    if (!contains_folded(entry.name, lowered_query, scratch)) return walk::Next::Continue;
    FileEntry found{.name = utf8::decode_lossy(entry.name),
                    .path = utf8::decode_lossy(entry.path),
                    .type = entry.type,
                    .size = {}};
    if (!kept.insert(found.path).second) return walk::Next::Continue;
    if (entry.type == EntryType::File) {
      std::string name(entry.name);
      struct stat st{};
      // Only File entries are stated, by name relative to the walker's open directory and without
      // following links; a failed stat leaves the size empty instead of failing the search.
      if (::fstatat(entry.directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        found.size = static_cast<std::uint64_t>(st.st_size);
      }
    }
    matches.push_back(std::move(found));
    // Collecting one more than the limit lets page see that more entries exist than fit, and so
    // mark the first page truncated.
    return matches.size() > limit ? walk::Next::Stop : walk::Next::Continue;
  };
  walk::Options options{.include_hidden = include_hidden, .prune_bulky = true, .git = git, .scope = &scope};
  auto walked = walk::walk(root, options, visit);
  if (!walked) return std::unexpected(walked.error().message());
  // An abandoned walk yields an empty optional, which is distinct from a completed walk with no
  // matches.
  if (abandoned) return std::optional<std::vector<FileEntry>>();
  return std::optional<std::vector<FileEntry>>(std::move(matches));
}

std::expected<SearchResult, std::string> search(const std::string& root, const BrowseOptions& options,
                                                const std::function<bool()>& superseded,
                                                const ignore::GitEnvironment& git, const scope::Scope& scope) {
  if (!options.query || options.query->empty()) return std::unexpected("search query is required");
  if (auto violation = validate(options)) return std::unexpected(std::move(*violation));
  if (superseded && superseded()) return Superseded{};
  // Hidden entries are left out unless the request asks for them; unlike list, search takes no
  // caller default.
  const bool include_hidden = options.include_hidden.value_or(false);
  auto collected = collect_name_matches(root, *options.query, options.kind, include_hidden,
                                        options.effective_limit(), superseded, git, scope);
  if (!collected) return std::unexpected(std::move(collected.error()));
  if (!*collected || (superseded && superseded())) return Superseded{};

  const std::string root_text = utf8::decode_lossy(root);
  struct Ranked {
    double score;
    FileEntry entry;
  };
  std::vector<Ranked> ranked;
  ranked.reserve((*collected)->size());
  for (FileEntry& entry : **collected) {
    // Scores use the path relative to the root, so the root's own name does not count. Under root
    // "/r" with query "main", "/r/src/main" scores 1.0 for the equal last part plus 4 / 8, giving
    // 1.5, while "/r/src/main.c" scores 4 / 10, or 0.4.
    double score = path_match_score(relative_path(root_text, entry.path), *options.query);
    ranked.push_back(Ranked{score, std::move(entry)});
  }
  // Higher scores come first, then natural order of the full path; stable_sort keeps walk order
  // for paths that compare equal.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return natural_compare(a.entry.path, b.entry.path) < 0;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(ranked.size());
  for (Ranked& item : ranked) sorted.push_back(std::move(item.entry));

  // The order is fixed at "relevance" and is_search is true, so a cursor from a listing, or from a
  // search with another query or kind, is refused here.
  const std::string listing =
      scope_text(root_text, true, "relevance", *options.query, options.kind.value_or(""), include_hidden);
  auto result = page(std::move(sorted), options, listing);
  if (!result) return std::unexpected(std::move(result.error()));
  return SearchResult(std::move(*result));
}

}  // namespace computer::management::browse
