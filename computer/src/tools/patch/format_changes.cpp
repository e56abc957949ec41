// The list of changed files reported by the patch tool.
#include "tools/patch.h"

namespace computer::tools::patch {

std::string format_changes(std::span<const PatchChange> changes, std::string_view header) {
  if (changes.empty()) return "Success. No changes were needed.\n";
  std::string out(header);
  out.push_back('\n');
  for (char kind : {'A', 'M', 'D'}) {
    for (const PatchChange& change : changes) {
      if (change.kind != kind) continue;
      out.push_back(kind);
      out.push_back(' ');
      out.append(change.path);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace computer::tools::patch
