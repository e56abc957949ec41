// The staged content of a directory snapshot: a bounded listing of the
// directory's entries as compact JSON,
//   {"entries":[{"name":…,"type":…,"size":…},…],"truncated":…}
// with entries sorted by the bytes of their names, `size` for regular files
// only, and `type` one of "directory", "symlink", "file", "other" (the entry
// itself; links are not followed).
#pragma once

#include <cstddef>
#include <string>

#include "scope/beneath.h"
#include "sys_error.h"

namespace computer::management::snapshot {

// At most this many entries, and no manifest longer than this many bytes;
// `truncated` tells that entries were left out.
inline constexpr std::size_t kManifestEntries = 200;
inline constexpr std::size_t kManifestBytes = 61'440;

// The manifest of the directory at `path` (blocking). The directory itself is
// opened without following a link. Only the first kManifestEntries + 1 names
// are held however large the directory is. Names that are not UTF-8 are
// decoded with replacement characters. An entry removed while the listing is
// made is left out; any other failure is the manifest's error.
SysResult<std::string> directory_manifest(const std::string& path, const scope::Scope& scope = scope::unconfined());

}  // namespace computer::management::snapshot
