// The steps of a plan and how each is carried out.
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "files.h"
#include "tools/patch.h"

namespace computer::tools::patch {
namespace {

// Carries out the steps of a plan. The factory functions fill a PatchStep of each kind, and letter
// gives its report letter. apply dispatches to the helpers below, each of which uses the scope's
// confined operations when scope.confined() holds and direct file calls otherwise. A move writes
// the destination first and removes the source afterwards, unless both names reach the same file.
SysResult<void> remove_entry(const scope::Scope& scope, const std::string& path) {
  if (scope.confined()) return scope::remove_file(scope, path);
  if (::unlink(path.c_str()) != 0) return std::unexpected(SysError::last());
  return {};
}

SysResult<void> replace_file(const scope::Scope& scope, const std::string& path, std::string_view content) {
  // Passes false where write_creating_parents passes true, so an Update without a move does not
  // create parent directories.
  if (scope.confined()) return scope::write_file(scope, path, content, false);
  return files::write_whole_file(path, content);
}

SysResult<void> write_creating_parents(const scope::Scope& scope, const std::string& path,
                                            std::string_view content) {
  if (scope.confined()) return scope::write_file(scope, path, content, true);
  return files::write_file_creating_parents(path, content);
}

// Whether `destination`, its symbolic links followed, is the very entry
// `source` names. Removing the source after writing such a destination would
// destroy what was just written.
bool names_same_file(const scope::Scope& scope, const std::string& destination, const std::string& source) {
  // The destination's links are followed and the source's are not, so a destination link that
  // points at the source counts as the same entry.
  auto dest = scope::status(scope, destination, true);
  auto src = scope::status(scope, source, false);
  // If either status fails, the names count as different and the source is removed.
  if (!dest || !src) return false;
  return dest->st_dev == src->st_dev && dest->st_ino == src->st_ino;
}

}  // namespace

PatchStep PatchStep::add(std::string resolved_path, std::string display_path, std::string content) {
  PatchStep step;
  step.kind_ = Kind::Add;
  step.resolved_path_ = std::move(resolved_path);
  step.display_path_ = std::move(display_path);
  step.content_ = std::move(content);
  return step;
}

PatchStep PatchStep::remove(std::string resolved_path, std::string display_path) {
  PatchStep step;
  step.kind_ = Kind::Delete;
  step.resolved_path_ = std::move(resolved_path);
  step.display_path_ = std::move(display_path);
  return step;
}

PatchStep PatchStep::update(std::string resolved_path, std::string display_path,
                            std::string new_content, std::optional<std::string> move_to) {
  PatchStep step;
  step.kind_ = Kind::Update;
  step.resolved_path_ = std::move(resolved_path);
  step.display_path_ = std::move(display_path);
  step.content_ = std::move(new_content);
  step.move_to_ = std::move(move_to);
  return step;
}

char PatchStep::letter() const {
  switch (kind_) {
    case Kind::Add: return 'A';
    case Kind::Delete: return 'D';
    case Kind::Update: return 'M';
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return 'M';
}

SysResult<void> PatchStep::apply(const scope::Scope& scope) const {
  switch (kind_) {
    case Kind::Add:
      return write_creating_parents(scope, resolved_path_, content_);
    case Kind::Delete:
      return remove_entry(scope, resolved_path_);
    case Kind::Update:
      if (!move_to_) return replace_file(scope, resolved_path_, content_);
      // If writing the destination fails, the source is left untouched and that error is returned.
      if (auto written = write_creating_parents(scope, *move_to_, content_); !written) {
        return written;
      }
      // A move onto the file itself (or onto a link to it) is a plain update.
      if (*move_to_ == resolved_path_ || names_same_file(scope, *move_to_, resolved_path_)) return {};
      // Removal comes only after the destination is written, so if it fails both files remain and
      // the error is reported.
      return remove_entry(scope, resolved_path_);
  }
  return {};
}

}  // namespace computer::tools::patch
