#include "tools/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "safe_file/unix.h"
#include "scope/beneath.h"
#include "tools/payload.h"
#include "utf8.h"

namespace computer::tools::agents {

namespace {

using nlohmann::json;

std::unexpected<ToolError> fail(std::string message) {
  return std::unexpected(ToolError::failed(std::move(message)));
}

// realpath(3): every component must exist; symbolic links are resolved.
SysResult<std::string> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(SysError::last());
  std::string result(resolved);
  std::free(resolved);
  return result;
}

SysResult<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(SysError::last());
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    // The target may have been cut short: try again with more room.
    target.resize(target.size() * 2);
  }
}

std::string join(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined += name;
  return joined;
}

// The last component of a path and what comes before it. None for a path
// without components ("" or "/"); the parent of a single relative component is "".
struct Split {
  std::string parent;
  std::string last;
};

std::optional<Split> split_last(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Split{"", std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return Split{parent.empty() ? "/" : std::string(parent), std::string(path.substr(slash + 1))};
}

// Appends components that do not exist (so hold no links) to a canonical
// prefix: "." is dropped and ".." removes the last component.
std::string append_lexically(std::string prefix, const std::vector<std::string>& components) {
  for (const std::string& component : components) {
    if (component == ".") continue;
    if (component == "..") {
      std::string parent = files::parent_of(prefix);
      if (!parent.empty()) prefix = std::move(parent);
      continue;
    }
    prefix = join(prefix, component);
  }
  return prefix;
}

// Results carry paths as JSON text, which must be UTF-8.
ToolResult<void> require_utf8_path(const std::string& path) {
  if (utf8::is_valid(path)) return {};
  return fail("path is not valid UTF-8: " + utf8::decode_lossy(path));
}

ToolResult<void> require_local_path(std::string_view path, bool require_absolute) {
  if (auto valid = files::validate_local_path(path, require_absolute); !valid) {
    return std::unexpected(ToolError::from(valid.error()));
  }
  return {};
}

// `target_file`: absent or null means none; otherwise a non-empty string.
ToolResult<std::optional<std::string>> target_file(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("target_file");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail("target_file must be a non-empty string");
  }
  return it->get<std::string>();
}

ToolResult<std::string> discovery_start(const json& args, std::string_view working_directory) {
  auto target = target_file(args);
  if (!target) return std::unexpected(target.error());
  if (!*target) return canonical_or_normalized_inner(std::string(working_directory), 0);

  if (auto valid = require_local_path(**target, false); !valid) {
    return std::unexpected(valid.error());
  }
  auto canonical = canonical_or_normalized_inner(files::resolve(working_directory, **target), 0);
  if (!canonical) return canonical;
  std::string parent = files::parent_of(*canonical);
  if (parent.empty()) return fail("target_file has no parent");
  return parent;
}

// The problem with `<directory>/AGENTS.md` as a candidate, if any; nullopt
// for a usable file, "" when there is no such file at all.
std::optional<std::string> candidate_problem(const std::string& file) {
  struct stat status{};
  if (::lstat(file.c_str(), &status) != 0) {
    SysError error = SysError::last();
    if (error.kind() == ErrorKind::NotFound) return std::string();
    return error.message();
  }
  if (S_ISLNK(status.st_mode)) return std::string("AGENTS.md is a symbolic link");
  if (!S_ISREG(status.st_mode)) return std::string("AGENTS.md is not a regular file");
  if ((status.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) {
    return std::string("AGENTS.md has no read permission");
  }
  return std::nullopt;
}

ToolResult<json> discover(const json& args, std::string_view working_directory, const scope::Scope& scope) {
  auto start = discovery_start(args, working_directory);
  if (!start) return std::unexpected(start.error());
  // Every path reported is the start directory or one of its prefixes.
  if (auto valid = require_utf8_path(*start); !valid) return std::unexpected(valid.error());

  // A start directory that does not exist yet is fine: its existing
  // ancestors still hold instructions for it.
  struct stat status{};
  if (::stat(start->c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    return fail("AGENTS scope is not a directory");
  }

  json issues = json::array();
  std::vector<std::string> directories;
  std::string current = *start;
  for (;;) {
    if (directories.size() == kMaxAncestors) {
      issues.push_back({{"message", "AGENTS ancestor depth exceeds 128; outer scopes omitted"},
                        {"path", current}});
      break;
    }
    directories.push_back(current);
    std::string parent = files::parent_of(current);
    if (parent.empty()) break;
    current = std::move(parent);
  }

  json candidates = json::array();
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    // Under a scope only the allowed folders' instructions are offered; the
    // ancestors above them are not the service's to read.
    if (!scope::check(scope, *it, scope::Access::kRead)) continue;
    std::string file = join(*it, kFileName);
    std::optional<std::string> problem = candidate_problem(file);
    if (!problem) {
      candidates.push_back({{"path", file}, {"scope", *it}});
    } else if (!problem->empty()) {
      issues.push_back({{"message", std::move(*problem)}, {"path", file}});
    }
  }
  return json{{"candidates", std::move(candidates)},
              {"directory", *start},
              {"issues", std::move(issues)}};
}

ToolResult<json> read_tool(const json& args, std::string_view working_directory,
                           const scope::Scope& confinement) {
  auto path = payload::text(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto valid = require_local_path(*path, false); !valid) return std::unexpected(valid.error());

  std::string resolved = files::resolve(working_directory, *path);
  auto split = split_last(resolved);
  if (!split || split->last != kFileName) {
    return fail("agents_read only accepts basename AGENTS.md");
  }
  if (split->parent.empty()) return fail("AGENTS path has no parent");

  auto scope = canonicalize(split->parent);
  if (!scope) return std::unexpected(ToolError::from(scope.error()));
  if (auto valid = require_utf8_path(*scope); !valid) return std::unexpected(valid.error());
  std::string file = join(*scope, kFileName);
  // The directory is its real path here, so the check sees where the read goes.
  if (auto allowed = scope::check(confinement, file, scope::Access::kRead); !allowed) {
    return std::unexpected(ToolError::from(allowed.error()));
  }

  auto body = read(file);
  if (!body) return std::unexpected(body.error());
  return json{{"body", std::move(*body)}, {"path", std::move(file)}, {"scope", std::move(*scope)}};
}

}  // namespace

ToolResult<json> execute(std::string_view tool_name, const json& args,
                         std::string_view working_directory, const scope::Scope& scope) {
  if (tool_name != kAgentsRead && tool_name != kAgentsDiscover) {
    return fail("not an AGENTS operation");
  }
  if (auto valid = require_local_path(working_directory, true); !valid) {
    return std::unexpected(valid.error());
  }
  if (tool_name == kAgentsRead) return read_tool(args, working_directory, scope);
  return discover(args, working_directory, scope);
}

ToolResult<std::string> canonical_or_normalized_inner(const std::string& path, std::size_t depth) {
  if (depth > kMaxLinkDepth) return fail("too many target symbolic links");
  // realpath and lstat would silently stop at a NUL.
  if (path.find('\0') != std::string::npos) return fail("path contains NUL");

  auto canonical = canonicalize(path);
  if (canonical) return std::move(*canonical);
  if (canonical.error().kind() != ErrorKind::NotFound) {
    return std::unexpected(ToolError::from(canonical.error()));
  }

  // Walk upwards to the longest prefix that exists, remembering the missing
  // components (in reverse) to append afterwards.
  std::vector<std::string> missing;
  std::string current = path;
  std::string prefix;
  for (;;) {
    struct stat status{};
    if (::lstat(current.c_str(), &status) != 0) {
      SysError error = SysError::last();
      if (error.kind() != ErrorKind::NotFound) return std::unexpected(ToolError::from(error));
    } else if (S_ISLNK(status.st_mode)) {
      // A dangling link: what it will create is where its target leads.
      auto target = read_link(current);
      if (!target) return std::unexpected(ToolError::from(target.error()));
      std::string next = std::move(*target);
      if (next.empty() || next.front() != '/') {
        auto split = split_last(current);
        if (!split) return fail("link has no parent");
        if (!split->parent.empty()) next = join(split->parent, next);
      }
      auto resolved = canonical_or_normalized_inner(next, depth + 1);
      if (!resolved) return resolved;
      prefix = std::move(*resolved);
      break;
    }

    auto split = split_last(current);
    if (!split || split->parent.empty()) return fail("cannot resolve path");
    missing.push_back(std::move(split->last));
    current = std::move(split->parent);

    auto attempt = canonicalize(current);
    if (attempt) {
      prefix = std::move(*attempt);
      break;
    }
    if (attempt.error().kind() != ErrorKind::NotFound) {
      return std::unexpected(ToolError::from(attempt.error()));
    }
  }
  return append_lexically(std::move(prefix), {missing.rbegin(), missing.rend()});
}

ToolResult<std::string> read(std::string_view file_path) {
  auto fd = safe_file::unix::open_read(file_path);
  if (!fd) return std::unexpected(fd.error());

  struct stat status{};
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(ToolError::last_os_error());
  if (!S_ISREG(status.st_mode)) return fail("AGENTS.md is not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > kMaxBytes) return fail("AGENTS.md exceeds 64 KiB");

  // One byte more than the limit tells a file that grew since fstat.
  std::string body(kMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    ssize_t count = ::read(fd->get(), body.data() + filled, body.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ToolError::last_os_error());
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kMaxBytes) return fail("AGENTS.md exceeds 64 KiB");
  body.resize(filled);
  if (!utf8::is_valid(body)) return fail("AGENTS.md is not valid UTF-8");
  return body;
}

}  // namespace computer::tools::agents
