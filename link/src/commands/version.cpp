#include "commands/version.h"

// Generated at configure time; only this file includes it, so a new commit
// rebuilds one object.
#include "tavik_link_version.h"

namespace tavik_link::commands {

std::string version_line() {
  return std::string("tavik-link ") + TAVIK_LINK_VERSION + " (" + TAVIK_LINK_COMMIT + ")";
}

}  // namespace tavik_link::commands
