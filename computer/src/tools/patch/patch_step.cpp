// The steps of a plan and how each is carried out.
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "files.h"
#include "tools/patch.h"

namespace computer::tools::patch {
namespace {

SysResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(SysError::last());
  return {};
}

// Whether `destination`, its symbolic links followed, is the very entry
// `source` names. Removing the source after writing such a destination would
// destroy what was just written.
bool names_same_file(const std::string& destination, const std::string& source) {
  struct stat dest{};
  struct stat src{};
  if (::stat(destination.c_str(), &dest) != 0 || ::lstat(source.c_str(), &src) != 0) return false;
  return dest.st_dev == src.st_dev && dest.st_ino == src.st_ino;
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
  return 'M';
}

SysResult<void> PatchStep::apply() const {
  switch (kind_) {
    case Kind::Add:
      return files::write_file_creating_parents(resolved_path_, content_);
    case Kind::Delete:
      return remove_file(resolved_path_);
    case Kind::Update:
      if (!move_to_) return files::write_whole_file(resolved_path_, content_);
      if (auto written = files::write_file_creating_parents(*move_to_, content_); !written) {
        return written;
      }
      // A move onto the file itself (or onto a link to it) is a plain update.
      if (*move_to_ == resolved_path_ || names_same_file(*move_to_, resolved_path_)) return {};
      return remove_file(resolved_path_);
  }
  return {};
}

}  // namespace computer::tools::patch
