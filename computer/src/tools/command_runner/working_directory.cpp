#include "tools/command_runner/working_directory.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace computer::tools::command_runner {

namespace {

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Whether `path` is `folder` or lies beneath it, component by component;
// both are absolute and free of "." and "..".
bool beneath(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder == "/") return path.starts_with('/');
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool beneath_any(const scope::Scope& scope, std::string_view path) {
  for (const scope::Folder& folder : scope.folders()) {
    std::optional<std::string> real = resolved(folder.path);
    if (real && beneath(path, *real)) return true;
  }
  return false;
}

// Whether the deepest ancestor of `path` that resolves lies beneath an
// allowed folder: the same answer whether or not the rest exists.
bool ancestor_allowed(const scope::Scope& scope, std::string prefix) {
  for (;;) {
    std::size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return false;
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
    if (std::optional<std::string> real = resolved(prefix)) return beneath_any(scope, *real);
    if (prefix == "/") return false;
  }
}

}  // namespace

ToolError outside_allowed_folders(const scope::Scope& scope) {
  std::string text = "outside the allowed folders: ";
  bool first = true;
  for (const scope::Folder& folder : scope.folders()) {
    if (!first) text += ", ";
    text += folder.path;
    first = false;
  }
  return ToolError::make(code_for(ErrorKind::PermissionDenied), std::move(text));
}

ToolResult<std::string> allowed_working_directory(const scope::Scope& scope, const std::string& cwd) {
  std::optional<std::string> real = resolved(cwd);
  if (!real) {
    int error = errno;
    // Only a place inside may say why it cannot be used; elsewhere the
    // answer must not tell whether something exists.
    if (!ancestor_allowed(scope, cwd)) return std::unexpected(outside_allowed_folders(scope));
    return std::unexpected(ToolError::for_path(SysError::from_errno(error), cwd));
  }
  if (!beneath_any(scope, *real)) return std::unexpected(outside_allowed_folders(scope));
  return *real;
}

}  // namespace computer::tools::command_runner
