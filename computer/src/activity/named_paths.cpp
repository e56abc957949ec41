/*
 * Collects into a journal entry the paths that a tool call or management request names, each
 * resolved against the working directory. Most tools and management requests give a string `path`
 * member. The apply_patch tool is read from its patch text instead, one line at a time, taking
 * section headers and move targets. An empty path or one holding a NUL byte is dropped before
 * resolving.
 */
#include "activity/named_paths.h"

#include "files.h"
#include "tools/patch.h"
#include "tools/payload.h"

namespace computer::activity {

namespace {

using nlohmann::json;

constexpr std::string_view kMovePrefix = "*** Move to: ";

// Gives null when the value is not an object, lacks the key, or holds a non-string there, so
// malformed arguments are skipped rather than thrown on.
const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

void add_resolved(Entry& entry, std::string_view working_directory, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return;
  entry.add_path(files::resolve(working_directory, path));
}

// The header lines of a patch; the rest of its text is never looked at
// beyond finding line ends. A patch the engine refuses still names what it
// tried to touch.
void add_patch_paths(Entry& entry, std::string_view patch, std::string_view working_directory) {
  while (!patch.empty()) {
    std::size_t end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    // With no line feed left, the remainder is the last line and the loop ends after it.
    patch.remove_prefix(end == std::string_view::npos ? patch.size() : end + 1);
    // Drops the carriage return of a CRLF patch, so "*** Move to: a.txt\r" yields "a.txt".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("*** ")) continue;
    if (auto header = tools::patch::section_header(line)) {
      add_resolved(entry, working_directory, header->path);
    } else if (line.starts_with(kMovePrefix)) {
      add_resolved(entry, working_directory, line.substr(kMovePrefix.size()));
    }
  }
}

}  // namespace

void add_tool_paths(Entry& entry, std::string_view tool_name, const json& args, std::string_view working_directory) {
  // For apply_patch the scan replaces the `path` lookup, which is not consulted.
  if (tool_name == tools::tool_names::kApplyPatch) {
    if (const std::string* patch = string_member(args, "patch")) add_patch_paths(entry, *patch, working_directory);
    return;
  }
  if (const std::string* path = string_member(args, "path")) add_resolved(entry, working_directory, *path);
}

void add_management_paths(Entry& entry, const json& params, std::string_view working_directory) {
  if (const std::string* path = string_member(params, "path")) add_resolved(entry, working_directory, *path);
}

}  // namespace computer::activity
