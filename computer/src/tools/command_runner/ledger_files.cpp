/*
 * Filesystem and JSON helpers for the ownership ledger. They list a directory's regular files
 * without following links, read JSON strictly with a size bound, publish a file durably without
 * replacing an existing one, give a file's size as text, and look up a string member.
 */
#include "tools/command_runner/ledger_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durable_file.h"
#include "home_trust.h"
#include "json_read.h"

namespace computer::tools::command_runner::ledger_files {

SysResult<std::vector<std::string>> regular_files(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::unexpected(SysError::last());
  std::vector<std::string> names;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat status{};
    // An entry that can no longer be stat'ed, for example one removed since readdir returned it,
    // is skipped rather than failing the whole listing; AT_SYMLINK_NOFOLLOW keeps symbolic links
    // out of the names.
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

bool is_regular_file(const std::string& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

ToolResult<nlohmann::json> read_json(const std::string& path, std::string_view invalid_message) {
  // Bounded by kMaxLedgerFileBytes, so an oversized ledger file is refused before any parsing.
  auto text = home_trust::read_file(path, kMaxLedgerFileBytes);
  if (!text) return std::unexpected(ToolError::from(text.error()));
  auto value = json_read::parse_strict(*text);
  // The parser's own detail is dropped, and callers see only the message they passed in.
  if (!value) return std::unexpected(ToolError::failed(std::string(invalid_message)));
  return std::move(*value);
}

SysResult<void> publish_new(const std::string& directory, const std::string& name, std::string_view contents) {
  return durable_file::write(directory, name, contents, /*replace=*/false);
}

std::string size_text(const std::string& path) {
  struct stat status{};
  // A file that cannot be stat'ed counts as empty; an output file not yet created gives the cursor
  // "0".
  if (::lstat(path.c_str(), &status) != 0) return "0";
  return std::to_string(static_cast<unsigned long long>(status.st_size));
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer points into `object` and stays valid only while that object lives and is not
  // changed.
  return found->get_ptr<const std::string*>();
}

}  // namespace computer::tools::command_runner::ledger_files
