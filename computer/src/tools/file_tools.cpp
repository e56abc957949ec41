#include "tools/file_tools.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "files.h"
#include "tools/patch.h"
#include "tools/path_locks.h"
#include "tools/read_window.h"

namespace computer::tools {

namespace {

// open(2) would stop at a NUL byte and reach another file than the one named.
ToolResult<void> reject_nul(std::string_view path, const std::string& resolved) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(ToolError::for_path(
      SysError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"),
      resolved));
}

// A refusal of the scope is its own message; the system's errors name the path.
ToolError path_error(const SysError& error, const std::string& resolved) {
  if (scope::is_refusal(error)) return ToolError::from(error);
  return ToolError::for_path(error, resolved);
}

}  // namespace

ToolResult<std::string> FileTools::read_file_text(std::string_view path,
                                                  std::string_view working_directory,
                                                  std::optional<std::uint64_t> offset,
                                                  std::optional<std::uint64_t> limit,
                                                  const scope::Scope& scope) {
  std::string resolved = files::resolve(working_directory, path);
  if (auto checked = reject_nul(path, resolved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto file = scope::open_regular(scope, resolved, O_RDONLY, scope::Access::kRead);
  if (!file) return std::unexpected(path_error(file.error(), resolved));
  return read_window::read(file->get(), resolved, offset.value_or(1), limit);
}

ToolResult<std::string> FileTools::write_file(std::string_view path, std::string_view content,
                                              std::string_view working_directory,
                                              const scope::Scope& scope) {
  std::string resolved = files::resolve(working_directory, path);
  if (auto checked = reject_nul(path, resolved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto held = path_locks::lock({resolved});
  auto written = scope.confined() ? scope::write_file(scope, resolved, content, true)
                                  : files::write_file_creating_parents(resolved, content);
  if (!written) return std::unexpected(path_error(written.error(), resolved));
  std::string report = "Success. Wrote " + std::to_string(content.size());
  report += content.size() == 1 ? " byte to " : " bytes to ";
  report += path;
  report += ".\n";
  return report;
}

ToolResult<std::string> FileTools::apply_patch(std::string_view patch_text,
                                               std::string_view working_directory,
                                               const scope::Scope& scope) {
  auto actions = patch::parse(patch_text, working_directory);
  if (!actions) return std::unexpected(std::move(actions.error()));
  // Every section writes, so every path must lie in a writable folder; a
  // patch that reaches outside is refused before any file is touched.
  for (const patch::PatchAction& action : *actions) {
    for (const std::string* path : {&action.resolved_path, action.move_to ? &*action.move_to : nullptr}) {
      if (path == nullptr) continue;
      if (auto allowed = scope::check(scope, *path, scope::Access::kWrite); !allowed) {
        return std::unexpected(ToolError::from(allowed.error()));
      }
    }
  }
  // Every file the patch reads or writes stays ours from the reading to the
  // last write, so that patches of one file arriving together all apply.
  std::vector<std::string> touched;
  for (const patch::PatchAction& action : *actions) {
    touched.push_back(action.resolved_path);
    if (action.move_to) touched.push_back(*action.move_to);
  }
  auto held = path_locks::lock(touched);
  auto steps = patch::plan(std::move(*actions), scope);
  if (!steps) return std::unexpected(std::move(steps.error()));

  std::vector<patch::PatchChange> changes;
  changes.reserve(steps->size());
  for (const patch::PatchStep& step : *steps) {
    if (auto applied = step.apply(scope); !applied) {
      // Applied steps stay; the report says which, so the caller can go on from there.
      ToolError error = ToolError::from(applied.error());
      if (!changes.empty()) {
        error.message += "\n";
        error.message += patch::format_changes(changes, patch::kPartialHeader);
      }
      return std::unexpected(std::move(error));
    }
    changes.push_back(step.change());
  }
  return patch::format_changes(changes, patch::kSuccessHeader);
}

}  // namespace computer::tools
