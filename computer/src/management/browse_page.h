// Paging of sorted entries with opaque cursors bound to one listing.
//
// A cursor is the URL-safe base64 (no padding) of the compact JSON
// [scope, offset]; the scope is the compact JSON of
// [path, is_search, order, query, kind, include_hidden], so a cursor is
// refused by any listing or search that differs in one of them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "management/browse_types.h"

namespace computer::management::browse {

inline constexpr std::string_view kInvalidCursor = "invalid cursor";

std::string scope_text(std::string_view path, bool is_search, std::string_view order, std::string_view query,
                       std::string_view kind, bool include_hidden);

std::string encode_cursor(std::string_view scope, std::uint64_t offset);

// The page of `entries` that `options` ask for; "invalid cursor" when the
// cursor does not decode or belongs to another scope.
std::expected<Page, std::string> page(std::vector<FileEntry> entries, const BrowseOptions& options,
                                      const std::string& scope);

// RFC 4648 section 5 alphabet, without padding.
std::string base64url_encode(std::string_view bytes);
// Refuses characters outside the alphabet (padding included) and lengths no
// encoding produces.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace computer::management::browse
