/*
 * Implements the single-path management operations and the stat record they share. execute
 * dispatches by operation name, and each operation first turns params.path into an absolute path
 * with requested_path. metadata makes a path absolute lexically and stats it without following a
 * final link, reaching it through the scope when confined. It then builds the JSON record, whose
 * identity combines device, inode and birth time. directory-create flushes the parent directory
 * before reading the record back, and file-find hands its validated identity to the walk in find.
 */
#include "management/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "management/json_member.h"
#include "platform/platform.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::management::filesystem {
namespace {

using nlohmann::json;
using tools::ToolError;
using tools::ToolResult;

std::optional<std::string> identity_text(const platform::FileStatus& status) {
  // Without a nonzero birth time no identity is formed. Device 5, inode 42 and birth 7 give
  // "unix:v1:5:42:7".
  if (!status.birth_ns || *status.birth_ns == 0) return std::nullopt;
  return "unix:v1:" + std::to_string(status.device) + ":" + std::to_string(status.inode) + ":" +
         std::to_string(*status.birth_ns);
}

const char* type_name(unsigned mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  // FIFOs, sockets and devices all fall under "other".
  return "other";
}

// A new name is durable once its directory is flushed. The entry exists
// whether or not the flush succeeds, so a failure is not reported: the
// caller would take it for "nothing was created".
void flush_parent_directory(const std::string& path) {
  std::string parent = files::parent_of(path);
  // With no parent to name, or a parent that cannot be opened, the flush is skipped silently.
  if (parent.empty()) return;
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd directory(fd);
  platform::flush_directory(directory.get());
}

ToolResult<json> create_directory(const std::string& working_directory, const json& params,
                                  const scope::Scope& scope) {
  auto path = requested_path(working_directory, params);
  if (!path) return std::unexpected(path.error());
  if (scope.confined()) {
    // Confined creation goes through the scope, so the new directory is made beneath the allowed
    // folder.
    if (auto made = scope::make_directory(scope, *path, 0777); !made) {
      return std::unexpected(ToolError::from(made.error()));
    }
  } else {
    // Retried only on EINTR. EEXIST and every other error are returned, and mode 0777 is further
    // limited by the process umask.
    while (::mkdir(path->c_str(), 0777) != 0) {
      if (errno != EINTR) return std::unexpected(ToolError::last_os_error());
    }
  }
  flush_parent_directory(*path);
  // Read back under the same scope, so the record reflects the directory just made.
  return metadata(*path, false, scope);
}

ToolResult<json> stat(const std::string& working_directory, const json& params, const scope::Scope& scope) {
  auto path = requested_path(working_directory, params);
  if (!path) return std::unexpected(path.error());
  bool require_identity = false;
  // An absent flag means false, while a non-boolean such as the string "true" is refused.
  if (const json* flag = member(params, "require_identity")) {
    if (!flag->is_boolean()) {
      return std::unexpected(ToolError::failed("require_identity must be a boolean"));
    }
    require_identity = flag->get<bool>();
  }
  return metadata(*path, require_identity, scope);
}

ToolResult<json> find_by_identity(const std::string& working_directory, const json& params,
                                  const scope::Scope& scope) {
  auto path = requested_path(working_directory, params);
  if (!path) return std::unexpected(path.error());
  const json* identity = member(params, "identity");
  const json* value = identity ? member(*identity, "value") : nullptr;
  // A missing identity object, a missing value, a non-string or an empty string are all refused
  // before the walk starts.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::unexpected(ToolError::failed("identity.value must be a non-empty string"));
  }
  return filesystem::find(*path, value->get_ref<const std::string&>(), scope);
}

// The status of `absolute` itself under the scope: its directory is reached
// beneath the allowed folder, the final name is not followed. The folder
// itself is the one path taken as it stands: it was chosen by the user.
int confined_status(const scope::Scope& scope, const std::string& absolute, platform::FileStatus* status,
                    std::optional<SysError>& refusal) {
  // A refusal from the scope is kept apart from errno, so metadata reports it as an error instead
  // of mapping it to null.
  auto placed = scope::place(scope, absolute, scope::Access::kRead);
  if (!placed) {
    refusal = placed.error();
    return -1;
  }
  // A relative path of "." means the allowed folder itself, which is stat'd by its path.
  if (placed->relative == ".") return platform::file_status(absolute.c_str(), status);
  auto held = scope::parent(scope, absolute, scope::Access::kRead, false);
  if (!held) {
    // An error with OS code 0 is a scope refusal. Any other is put in errno, so metadata can still
    // turn ENOENT or ENOTDIR into null.
    if (held.error().os_code() == 0) {
      refusal = held.error();
    } else {
      errno = held.error().os_code();
    }
    return -1;
  }
  return platform::file_status_at(held->directory.get(), held->name.c_str(), status);
}

}  // namespace

ToolResult<std::string> absolute_lexically(std::string_view path) {
  // An empty path is the only input refused here; no path is checked on disk.
  if (path.empty()) {
    return std::unexpected(ToolError::from(
        SysError::custom(ErrorKind::InvalidInput, "cannot make an empty path absolute")));
  }
  std::string joined;
  if (path.front() != '/') {
    std::vector<char> buffer(4096);
    // The buffer doubles (4096, 8192, …) while the current directory does not fit. Any error other
    // than ERANGE is returned.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(ToolError::last_os_error());
      buffer.resize(buffer.size() * 2);
    }
    joined = buffer.data();
    joined.push_back('/');
  }
  joined += path;

  std::string result;
  std::string_view rest = joined;
  // Drops empty and "." components and keeps "..". With current directory "/w", "x/./y" gives
  // "/w/x/y", and "/a//./b/../c" gives "/a/b/../c".
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    result.push_back('/');
    result += part;
  }
  // A path with nothing left, such as "/" or "//.", becomes "/".
  return result.empty() ? "/" : result;
}

ToolResult<json> metadata(const std::string& path, bool require_identity, const scope::Scope& scope) {
  auto absolute = absolute_lexically(path);
  if (!absolute) return std::unexpected(absolute.error());

  platform::FileStatus status;
  std::optional<SysError> refusal;
  const int looked = scope.confined() ? confined_status(scope, *absolute, &status, refusal)
                                      : platform::file_status(absolute->c_str(), &status);
  // A scope refusal wins over whatever the status call returned.
  if (refusal) return std::unexpected(ToolError::from(*refusal));
  if (looked != 0) {
    // errno is read at once, before anything else can change it.
    int error = errno;
    // Nothing there, or a file where a directory was expected on the way:
    // either way the path names nothing.
    if (error == ENOENT || error == ENOTDIR) return json(nullptr);
    return std::unexpected(ToolError::from(SysError::from_errno(error)));
  }

  std::optional<std::string> identity = identity_text(status);
  // Refused only when asked for. Otherwise the record carries a null identity.
  if (require_identity && !identity) {
    return std::unexpected(ToolError::failed(std::string(kIdentityRequired)));
  }

  json record = json::object();
  record["identity"] = identity ? json{{"value", std::move(*identity)}} : json(nullptr);
  // Invalid UTF-8 in the path is replaced, so the record is always a valid JSON string.
  record["path"] = utf8::decode_lossy(*absolute);
  // The size key is present only for regular files.
  if (S_ISREG(status.mode)) record["size"] = status.size;
  record["type"] = type_name(status.mode);
  return record;
}

ToolResult<std::string> requested_path(const std::string& working_directory, const json& params) {
  const json* path = member(params, "path");
  // A missing path, a non-string or "" is refused before either path is validated.
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    return std::unexpected(ToolError::failed("path must be a non-empty string"));
  }
  const auto& text = path->get_ref<const std::string&>();
  if (auto valid = files::validate_local_path(working_directory, false); !valid) {
    return std::unexpected(ToolError::from(valid.error()));
  }
  if (auto valid = files::validate_local_path(text, false); !valid) {
    return std::unexpected(ToolError::from(valid.error()));
  }
  return files::resolve(working_directory, text);
}

ToolResult<json> execute(std::string_view operation, const std::string& working_directory,
                         const json& params, const scope::Scope& scope) {
  // An unknown name fails without touching params.
  if (operation == "directory-create") return create_directory(working_directory, params, scope);
  if (operation == "file-stat") return stat(working_directory, params, scope);
  if (operation == "file-find") return find_by_identity(working_directory, params, scope);
  return std::unexpected(ToolError::failed("unknown filesystem operation: " + std::string(operation)));
}

}  // namespace computer::management::filesystem
