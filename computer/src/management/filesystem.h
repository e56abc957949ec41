// Management operations on single paths: directory-create, file-stat and
// file-find, and the stat record with its stable file identity.
//
// All of it blocks; callers on the event loop run it as a blocking job.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scope/beneath.h"
#include "tools/error.h"

namespace computer::management::filesystem {

inline constexpr std::string_view kIdentityRequired =
    "stable file identity requires Unix device, inode and reliable birthtime";

// `path` made absolute against the process's current directory without
// consulting the disk: repeated slashes and "." go, ".." stays. An empty
// path is EINVAL "cannot make an empty path absolute".
tools::ToolResult<std::string> absolute_lexically(std::string_view path);

// The stat record of `path` itself (a final symbolic link is not followed):
//   {"identity": {"value": "unix:v1:<device>:<inode>:<birth ns>"} | null,
//    "path": the absolute path (invalid UTF-8 replaced),
//    "size": bytes (regular files only),
//    "type": "file" | "directory" | "symlink" | "other"}
// JSON null when the
// path does not exist or its parent is not a directory. With
// `require_identity`, a null identity is execution_failed kIdentityRequired.
// The identity is null when the file system records no creation time (or
// records zero): an inode number reused by a later file would otherwise pass
// for the old file.
tools::ToolResult<nlohmann::json> metadata(const std::string& path, bool require_identity = false,
                                           const scope::Scope& scope = scope::unconfined());

// params.path (a nonempty string) validated with the working directory and
// resolved against it.
tools::ToolResult<std::string> requested_path(const std::string& working_directory,
                                              const nlohmann::json& params);

// The stat record of the first file below (or at) `root` whose identity is
// `identity`, or JSON null. Symbolic links are never entered. A directory
// that cannot be read does not stop the search; when nothing is found, the
// first such error is returned instead of null, since the file may be there.
tools::ToolResult<nlohmann::json> find(const std::string& root, std::string_view identity,
                                       const scope::Scope& scope = scope::unconfined());

// Runs "directory-create", "file-stat" or "file-find" with the request's
// working directory and params.
tools::ToolResult<nlohmann::json> execute(std::string_view operation,
                                          const std::string& working_directory,
                                          const nlohmann::json& params,
                                          const scope::Scope& scope = scope::unconfined());

}  // namespace computer::management::filesystem
