// Text rules of browsing: case folding, the natural order of names, the
// relevance of a search match.
#pragma once

#include <string>
#include <string_view>

namespace computer::management::browse {

// Lowercases UTF-8 text character by character (invalid sequences must have
// been replaced already), appending to `out`.
void lowercase_append(std::string_view text, std::string& out);
std::string lowercase(std::string_view text);

// Whether lowercase(text) contains `lowered_query` (already lowercased).
// `scratch` is reused between calls so that ASCII and non-ASCII names alike
// are checked without an allocation of their own.
bool contains_folded(std::string_view text, std::string_view lowered_query, std::string& scratch);

// Number of Unicode characters of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Natural order of two texts, compared lowercased character by character,
// with runs of ASCII digits compared by their value ("file9" < "file10").
// Negative, zero or positive.
int natural_compare(std::string_view a, std::string_view b);

// Relevance of a match: 1.0 when the last "/" part of the path equals the
// query (case folded, "\" read as "/"), plus the number of non-overlapping
// occurrences of the query times its length over the path's length.
double path_match_score(std::string_view relative_path, std::string_view query);

// `path` without the leading `root` and its separator; the whole path when
// it is not below the root.
std::string relative_path(std::string_view root, std::string_view path);

}  // namespace computer::management::browse
