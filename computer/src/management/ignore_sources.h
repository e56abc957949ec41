// Where the ignore rules of a walk come from, besides the walked directories:
// the root's parent directories, the repository's info/exclude and the
// user's global excludes file named by git's configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "management/ignore.h"
#include "unique_fd.h"

namespace computer::management::ignore {

// Ignore files larger than this are read only up to it (whole lines).
inline constexpr std::size_t kMaxIgnoreFileBytes = 1 << 20;

// The environment git would read its user configuration from.
struct GitEnvironment {
  std::string home;             // $HOME; empty when unset
  std::string xdg_config_home;  // $XDG_CONFIG_HOME; empty when unset

  static GitEnvironment from_process();
};

// The names of the per-directory ignore files, lowest precedence first.
inline constexpr std::string_view kIgnoreFileNames[] = {".gitignore", ".ignore"};

// Reads the ignore file `name` in the open directory `directory`, without
// following a symbolic link, into a list applying below `base`. A file that
// is missing, unreadable or not a regular file gives an empty list.
PatternList read_ignore_file(int directory, const char* name, std::string_view base);

// The value of core.excludesFile in git configuration text, if set (the last
// setting wins), with "~/" expanded against `home`. Relative paths are left
// as given.
std::optional<std::string> excludes_file_setting(std::string_view config_text, std::string_view home);

// Sets up the stack for a walk below `root` (an absolute path): the exclude
// lists (the global excludes file, then info/exclude of the repository that
// holds the root) and the ignore files of the root's parent directories, from
// the repository's top directory down (from "/" when the root is in no
// repository). The root's own ignore files are left to the walk.
void prepare_stack(std::string_view root, const GitEnvironment& git, IgnoreStack& stack);

}  // namespace computer::management::ignore
