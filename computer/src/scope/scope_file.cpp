/*
 * Reads, validates and writes a home's scope file, and checks folders being added to or removed
 * from a scope. load takes an absent file as the empty scope but refuses any malformed entry
 * outright. check_new turns a requested folder into its real path and refuses overlap with the
 * home or with existing folders. without drops a folder named by any of several spellings. All of
 * them compare paths with `within`, which needs absolute normalised paths on both sides.
 */
#include "scope/scope_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "durable_file.h"
#include "files.h"
#include "home_trust.h"
#include "json_read.h"
#include "sys_error.h"

namespace computer::scope::file {

namespace {

// Whether `inner` is `outer` or lies below it (both normalised absolute paths).
bool within(std::string_view inner, std::string_view outer) {
  // The root holds every absolute path; the general test below would reject it, since for outer
  // "/" and inner "/a" the character after "/" is 'a', not '/'.
  if (outer == "/") return true;
  // The separator check keeps "/home/anna" from counting as inside "/home/ana".
  return inner == outer || (inner.starts_with(outer) && inner.size() > outer.size() && inner[outer.size()] == '/');
}

// realpath resolves links and needs the path to exist; a failure carries the errno message.
std::expected<std::string, std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(SysError::last().message());
  return std::string(buffer);
}

// The home as it is on disk when it exists; otherwise its nearest existing
// ancestor resolved, with the missing rest appended.
std::string real_home(const std::string& home) {
  // A relative home is taken against the current directory before it is resolved lexically.
  std::string absolute = home;
  if (absolute.empty() || absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) absolute = std::string(cwd) + "/" + absolute;
  }
  absolute = files::resolve("/", absolute);
  std::string missing;
  std::string existing = absolute;
  // Walks up until an ancestor exists. For /a/b/c where only /a exists as /x/a, missing grows to
  // "c", then "b/c", and the result is /x/a joined with b/c.
  while (true) {
    if (auto real = real_path(existing)) return files::resolve(*real, missing.empty() ? "." : missing);
    std::string parent = files::parent_of(existing);
    // At the top with nothing resolvable, the lexical path is used as it stands.
    if (parent.empty() || parent == existing) return absolute;
    std::size_t cut = existing.rfind('/');
    std::string last = existing.substr(cut + 1);
    missing = missing.empty() ? last : last + "/" + missing;
    existing = parent;
  }
}

std::string invalid(const std::string& file, std::string_view why) {
  return file + ": not a valid scope file (" + std::string(why) + ")";
}

}  // namespace

std::string path(const std::string& home) { return home + "/" + std::string(kFileName); }

std::expected<Scope, std::string> load(const std::string& home) {
  const std::string file = path(home);
  // The read is bounded by kMaxBytes.
  auto text = home_trust::read_file(file, kMaxBytes);
  if (!text) {
    // Only a missing file means no scope; any other read failure is an error, never an empty
    // scope.
    if (text.error().kind() == ErrorKind::NotFound) return Scope{};
    return std::unexpected(file + ": " + text.error().message());
  }
  auto parsed = json_read::parse_strict(*text);
  if (!parsed) return std::unexpected(invalid(file, parsed.error()));
  if (!parsed->is_object()) return std::unexpected(invalid(file, "expected an object"));
  auto list = parsed->find("folders");
  if (list == parsed->end() || !list->is_array()) {
    return std::unexpected(invalid(file, "\"folders\" must be an array"));
  }
  // The count is checked before any entry is examined.
  if (list->size() > kMaxFolders) {
    return std::unexpected(invalid(file, "more than " + std::to_string(kMaxFolders) + " folders"));
  }
  std::vector<Folder> folders;
  for (const nlohmann::json& item : *list) {
    // Every earlier entry was accepted or load already returned, so folders.size() + 1 is this
    // entry's 1-based position.
    const std::string at = "folder " + std::to_string(folders.size() + 1);
    if (!item.is_object()) return std::unexpected(invalid(file, at + " is not an object"));
    auto folder_path = item.find("path");
    if (folder_path == item.end() || !folder_path->is_string()) {
      return std::unexpected(invalid(file, at + ": \"path\" must be a string"));
    }
    const std::string& text_path = folder_path->get_ref<const std::string&>();
    // Stored paths are absolute and normalised; anything else was not written
    // by `scope add` and would not mean what it seems to.
    if (text_path.empty() || text_path.front() != '/' || text_path.find('\0') != std::string::npos ||
        files::resolve("/", text_path) != text_path) {
      // The stored text must be exactly what lexical resolution yields, so a path with a ".."
      // component is refused.
      return std::unexpected(invalid(file, at + ": \"path\" must be an absolute normalised path"));
    }
    bool read_only = false;
    // readOnly is optional and defaults to false; if present it must be a boolean.
    if (auto flag = item.find("readOnly"); flag != item.end()) {
      if (!flag->is_boolean()) return std::unexpected(invalid(file, at + ": \"readOnly\" must be a boolean"));
      read_only = flag->get<bool>();
    }
    // Checked in both directions, so nesting either way is refused. Two equal paths are refused
    // too, because `within` holds for equal paths.
    for (const Folder& earlier : folders) {
      if (within(text_path, earlier.path) || within(earlier.path, text_path)) {
        return std::unexpected(invalid(file, at + " overlaps " + earlier.path));
      }
    }
    folders.push_back(Folder{text_path, read_only});
  }
  return Scope(std::move(folders));
}

std::expected<void, std::string> save(const std::string& home, const Scope& scope) {
  // ordered_json keeps "path" before "readOnly" in the written text.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Folder& folder : scope.folders()) {
    list.push_back(nlohmann::ordered_json{{"path", folder.path}, {"readOnly", folder.read_only}});
  }
  nlohmann::ordered_json document{{"folders", std::move(list)}};
  std::string text = document.dump(2) + "\n";
  // The file is written through durable_file into the home under kFileName; its error is prefixed
  // with the file's path.
  if (auto written = durable_file::write(home, std::string(kFileName), text, true); !written) {
    return std::unexpected(path(home) + ": " + written.error().message());
  }
  return {};
}

std::expected<Folder, std::string> check_new(const Scope& scope, const std::string& home,
                                             const std::string& requested, bool read_only) {
  // A NUL would cut the path short once passed as a C string, so it is refused before realpath.
  if (requested.empty() || requested.find('\0') != std::string::npos) {
    return std::unexpected(std::string("a folder path must be nonempty and contain no NUL"));
  }
  // The stored path is the real one, so later lexical placement matches the directory on disk.
  auto real = real_path(requested);
  if (!real) return std::unexpected(requested + ": " + real.error());
  struct stat status{};
  if (::stat(real->c_str(), &status) != 0) return std::unexpected(requested + ": " + SysError::last().message());
  if (!S_ISDIR(status.st_mode)) return std::unexpected(requested + ": not a directory");

  // The home may not exist yet; real_home resolves as much as exists, so the comparisons with the
  // real folder path stay meaningful.
  const std::string home_path = real_home(home);
  // A folder that holds the home is refused.
  if (within(home_path, *real)) {
    return std::unexpected(*real + " holds the Computer home " + home_path +
                           " (its identity and records); the kernel rules can only grant access, so the "
                           "home could not be kept out; choose folders beside it");
  }
  if (within(*real, home_path)) {
    return std::unexpected(*real + " lies inside the Computer home " + home_path +
                           "; the home holds the Computer's identity and records and is never reachable "
                           "by the service");
  }
  // The same, inner or outer folder each gets its own message. These are checked before the count,
  // so a duplicate is named as such even at the limit.
  for (const Folder& folder : scope.folders()) {
    if (folder.path == *real) return std::unexpected(*real + " is already an allowed folder");
    if (within(*real, folder.path)) {
      return std::unexpected(*real + " lies inside the allowed folder " + folder.path +
                             "; remove that folder first to change how it is allowed");
    }
    if (within(folder.path, *real)) {
      return std::unexpected(*real + " holds the allowed folder " + folder.path + "; remove " + folder.path +
                             " first, then add " + *real);
    }
  }
  if (scope.folders().size() >= kMaxFolders) {
    return std::unexpected("a scope holds at most " + std::to_string(kMaxFolders) + " folders");
  }
  return Folder{*real, read_only};
}

std::expected<Scope, std::string> without(const Scope& scope, const std::string& requested) {
  std::vector<Folder> kept;
  // The folder may be named as typed, lexically resolved when absolute, or by its real path. A
  // deleted folder still matches by its stored spelling, since real_path then fails.
  std::vector<std::string> names{requested};
  if (!requested.empty() && requested.front() == '/') names.push_back(files::resolve("/", requested));
  if (auto real = real_path(requested)) names.push_back(*real);
  bool found = false;
  for (const Folder& folder : scope.folders()) {
    // Every folder matching any name is dropped; the order of the rest is kept.
    if (std::find(names.begin(), names.end(), folder.path) != names.end()) {
      found = true;
      continue;
    }
    kept.push_back(folder);
  }
  if (!found) return std::unexpected(requested + " is not an allowed folder");
  return Scope(std::move(kept));
}

}  // namespace computer::scope::file
