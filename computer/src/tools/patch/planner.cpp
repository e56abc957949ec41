// Turns a parsed patch into steps by matching every hunk against the
// current file contents. Reads files, writes nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "files.h"
#include "tools/patch.h"
#include "tools/patch/file_text.h"
#include "utf8.h"

namespace computer::tools::patch {
namespace {

std::string join_lines(std::span<const std::string_view> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Whether a name exists, without following a final symbolic link.
SysResult<void> entry_exists(const scope::Scope& scope, const std::string& path) {
  auto found = scope::status(scope, path, false);
  if (!found) return std::unexpected(found.error());
  return {};
}

SysResult<std::string> read_file_bytes(const scope::Scope& scope, const std::string& path) {
  if (!scope.confined()) return files::read_whole_file(path);
  auto file = scope::open_regular(scope, path, O_RDONLY, scope::Access::kRead);
  if (!file) return std::unexpected(file.error());
  return files::read_all(file->get());
}

// Locates the hunks of one Update in `file` (the lines used for matching)
// and returns the replacements in hunk order.
ToolResult<std::vector<Replacement>> match_hunks(const PatchAction& action, const FileText& file) {
  std::vector<Replacement> replacements;
  replacements.reserve(action.hunks.size());
  std::size_t cursor = 0;
  for (const PatchHunk& hunk : action.hunks) {
    if (hunk.context) {
      const std::string_view context[] = {*hunk.context};
      auto found = seek_sequence(file.lines, context, cursor, false);
      if (!found) {
        return std::unexpected(ToolError::failed("failed to find context '" + *hunk.context +
                                                 "' in " + action.display_path));
      }
      cursor = *found + 1;
    }

    std::vector<std::string_view> old_lines;
    std::vector<std::string_view> new_lines;
    for (const std::string& line : hunk.lines) {
      std::string_view text = std::string_view(line).substr(1);
      if (line.front() != '+') old_lines.push_back(text);
      if (line.front() != '-') new_lines.push_back(text);
    }

    if (old_lines.empty()) {
      std::size_t at = hunk.context ? cursor : file.lines.size();
      replacements.push_back(Replacement{at, 0, std::move(new_lines)});
      cursor = at;
      continue;
    }

    auto found = seek_sequence(file.lines, old_lines, cursor, hunk.end_of_file);
    if (!found && old_lines.back().empty()) {
      // A trailing blank line in the hunk often stands for the end of the file.
      old_lines.pop_back();
      if (!new_lines.empty() && new_lines.back().empty()) new_lines.pop_back();
      found = seek_sequence(file.lines, old_lines, cursor, hunk.end_of_file);
    }
    if (!found) {
      return std::unexpected(ToolError::failed("failed to find expected lines in " +
                                               action.display_path + ":\n" + join_lines(old_lines)));
    }
    std::size_t old_len = old_lines.size();
    replacements.push_back(Replacement{*found, old_len, std::move(new_lines)});
    cursor = *found + old_len;
  }
  return replacements;
}

ToolResult<std::optional<PatchStep>> plan_update(const PatchAction& action, const scope::Scope& scope) {
  auto bytes = read_file_bytes(scope, action.resolved_path);
  if (!bytes) return std::unexpected(ToolError::from(bytes.error()));
  const std::string& current = *bytes;

  // Matching sees the text decoded as UTF-8, but lines the patch does not
  // touch are written back byte for byte, so a stray invalid byte elsewhere
  // in the file is not turned into U+FFFD. Decoding never adds or removes
  // "\r" or "\n", so both splits have the same lines.
  const FileText original = split_file_text(current);
  std::string decoded;
  FileText decoded_lines;
  const FileText* matched = &original;
  if (!utf8::is_valid(current)) {
    decoded = utf8::decode_lossy(current);
    decoded_lines = split_file_text(decoded);
    matched = &decoded_lines;
  }

  auto replacements = match_hunks(action, *matched);
  if (!replacements) return std::unexpected(std::move(replacements.error()));
  std::string updated = render_file_text(original, *replacements);

  if (updated == current && !action.move_to) return std::optional<PatchStep>();
  return PatchStep::update(action.resolved_path, action.display_path, std::move(updated),
                           action.move_to);
}

}  // namespace

ToolResult<std::vector<PatchStep>> plan(std::string_view patch_text,
                                        std::string_view working_directory) {
  auto actions = parse(patch_text, working_directory);
  if (!actions) return std::unexpected(std::move(actions.error()));
  return plan(std::move(*actions));
}

ToolResult<std::vector<PatchStep>> plan(std::vector<PatchAction> actions, const scope::Scope& scope) {
  std::vector<PatchStep> steps;
  steps.reserve(actions.size());
  for (PatchAction& action : actions) {
    switch (action.kind) {
      case PatchAction::Kind::Add:
        if (entry_exists(scope, action.resolved_path)) {
          return std::unexpected(
              ToolError::failed("add target already exists: " + action.resolved_path));
        }
        steps.push_back(PatchStep::add(std::move(action.resolved_path),
                                       std::move(action.display_path), std::move(action.content)));
        break;
      case PatchAction::Kind::Delete:
        if (auto exists = entry_exists(scope, action.resolved_path); !exists) {
          return std::unexpected(ToolError::from(exists.error()));
        }
        steps.push_back(
            PatchStep::remove(std::move(action.resolved_path), std::move(action.display_path)));
        break;
      case PatchAction::Kind::Update: {
        auto step = plan_update(action, scope);
        if (!step) return std::unexpected(std::move(step.error()));
        if (*step) steps.push_back(std::move(**step));
        break;
      }
    }
  }
  return steps;
}

}  // namespace computer::tools::patch
