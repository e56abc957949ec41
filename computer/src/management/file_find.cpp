// file-find: a depth-first walk for the file that carries a given identity.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "management/filesystem.h"
#include "management/json_member.h"
#include "unique_fd.h"

namespace computer::management::filesystem {
namespace {

using nlohmann::json;
using tools::ToolError;
using tools::ToolResult;

// The directory vanished or was replaced (by a file, or by a symbolic link,
// which is never entered) between its stat and its listing.
bool gone(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

std::string child_path(const std::string& directory, const char* name) {
  std::string path = directory;
  if (path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// Pushes the path of every entry of `directory` onto `pending`, in listing
// order. O_NOFOLLOW keeps a directory swapped for a link since its stat
// from being entered.
ToolResult<void> push_entries(const std::string& directory, std::vector<std::string>& pending,
                              const scope::Scope& scope) {
  auto opened = scope::open(scope, directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, scope::Access::kRead);
  if (!opened) {
    if (gone(opened.error().os_code())) return {};
    return std::unexpected(ToolError::from(opened.error()));
  }
  const int fd = opened->release();
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    return std::unexpected(ToolError::from(SysError::from_errno(error)));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno == 0 || gone(errno)) return {};
      return std::unexpected(ToolError::last_os_error());
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    pending.push_back(child_path(directory, entry->d_name));
  }
}

bool has_identity(const json& record, std::string_view identity) {
  const json* found = member(record, "identity");
  const json* value = found ? member(*found, "value") : nullptr;
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == identity;
}

}  // namespace

// An unreadable directory or entry (no permission, a name too long) does not
// end the walk: the file may well be elsewhere. Its error is kept, and
// answered in place of null when nothing was found, because then the file
// may be in the part that could not be searched.
ToolResult<json> find(const std::string& root, std::string_view identity, const scope::Scope& scope) {
  auto start = absolute_lexically(root);
  if (!start) return std::unexpected(start.error());

  std::optional<ToolError> first_error;
  std::vector<std::string> pending{std::move(*start)};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();

    auto record = metadata(path, false, scope);
    if (!record) {
      if (!first_error) first_error = std::move(record.error());
      continue;
    }
    if (record->is_null()) continue;  // gone since its directory was listed
    if (has_identity(*record, identity)) return record;
    if ((*record)["type"] != "directory") continue;

    if (auto listed = push_entries(path, pending, scope); !listed && !first_error) {
      first_error = std::move(listed.error());
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return json(nullptr);
}

}  // namespace computer::management::filesystem
