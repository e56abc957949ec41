// The directory walker of searches: depth first, one directory open per
// level, every call relative to the open parent, no symbolic link followed,
// gitignore rules honoured and bulky build and dependency directories pruned.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "management/browse_types.h"
#include "management/ignore_sources.h"
#include "scope/scope.h"
#include "sys_error.h"

namespace computer::management::walk {

// Directories deeper than this below the root are not entered; each level
// holds one open descriptor.
inline constexpr std::size_t kMaxDepth = 256;

struct Options {
  bool include_hidden = false;  // entries named ".*" are skipped otherwise
  bool prune_bulky = true;      // skip the names of is_pruned_name
  ignore::GitEnvironment git;
  // Under a scope the root is opened beneath its allowed folder; the walk
  // below it is relative to open directories and never follows a link.
  const scope::Scope* scope = nullptr;
};

struct Entry {
  std::string_view path;  // absolute, as bytes
  std::string_view name;
  browse::EntryType type;
  int directory_fd;  // the open parent, for calls relative to it
};

enum class Next { Continue, Stop };

// Whether a name is one of the build, dependency and tool directories that a
// search never enters (".git", "node_modules", "target", ...).
bool is_pruned_name(std::string_view name);

// Calls `visit` for every entry below `root` that is not skipped, a directory
// before what it holds, the entries of one directory in byte order of their
// names. Stops when `visit` answers Stop. Directories that cannot be opened
// are passed over; only a root that cannot be opened is an error (a root that
// is not a directory has nothing below it).
SysResult<void> walk(const std::string& root, const Options& options,
                     const std::function<Next(const Entry&)>& visit);

}  // namespace computer::management::walk
