/*
 * Renders the folders in stored order, separated by commas, each read-only one marked; an empty
 * scope gives empty text.
 */
#include "scope/scope.h"

namespace computer::scope {

std::string Scope::describe() const {
  std::string text;
  for (const Folder& folder : folders_) {
    if (!text.empty()) text += ", ";
    text += folder.path;
    if (folder.read_only) text += " (read-only)";
  }
  return text;
}

}  // namespace computer::scope
