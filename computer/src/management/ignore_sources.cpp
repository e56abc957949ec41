/*
 * Gathers the ignore rules a walk inherits from outside its root and loads them into an
 * IgnoreStack. prepare_stack searches upward for a ".git" entry to find the repository, resolves
 * its git directory through a "gitdir:" file and "commondir", and takes the global excludes file
 * from core.excludesFile (or the XDG git/ignore). It adds that file and info/exclude as exclude
 * lists based at the repository top, then pushes each parent directory's ignore files outermost
 * first. Files are opened without following a final symbolic link, must be regular, and are read
 * only up to kMaxIgnoreFileBytes.
 */
#include "management/ignore_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace computer::management::ignore {

namespace {

// Reads at most kMaxIgnoreFileBytes of an open regular file; a cut file
// keeps its whole lines only.
std::string read_bounded(int fd) {
  std::string text;
  char buffer[16384];
  // Reads until the cap; end of file or a read error other than EINTR returns what was read so
  // far.
  while (text.size() < kMaxIgnoreFileBytes) {
    std::size_t want = std::min(sizeof buffer, kMaxIgnoreFileBytes - text.size());
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The cap was reached, so one more byte tells a file of exactly kMaxIgnoreFileBytes, which is
  // kept whole, from a longer one. A longer file is cut after its last newline, or to nothing when
  // it has none.
  char probe;
  ssize_t more;
  while ((more = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
  }
  if (more > 0) text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return text;
}

// Opens a regular file without following a link in its last component.
UniqueFd open_regular(int directory, const char* name) {
  int fd;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects; O_NOFOLLOW makes a
  // link in the last component fail to open.
  while ((fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  UniqueFd file(fd);
  if (!file) return file;
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return file;
}

std::optional<std::string> read_text_file(const std::string& path) {
  UniqueFd file = open_regular(AT_FDCWD, path.c_str());
  if (!file) return std::nullopt;
  return read_bounded(file.get());
}

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // join("/", "x") gives "/x" and join("/a", "x") gives "/a/x".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string parent_directory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Both "/a" and a path without a slash give "/"; "/a/b" gives "/a".
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One configuration value: quotes removed, escapes read, an unquoted "#" or
// ";" starting a comment, unquoted trailing blanks dropped.
std::string config_value(std::string_view raw) {
  // For `  "a b" # c` the leading blanks are skipped, the quotes removed and the comment cut,
  // giving "a b". For `x  ` kept stays 1, so the trailing blanks are dropped.
  std::string value;
  bool quoted = false;
  std::size_t kept = 0;  // length up to the last character that is not unquoted blank
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = value.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    // \n, \t and \b become control characters, and any other escaped character stands for itself,
    // so \" adds a quote without toggling quoting.
    if (c == '\\' && i + 1 < raw.size()) {
      char next = raw[++i];
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
      kept = value.size();
      continue;
    }
    if (value.empty() && !quoted && (c == ' ' || c == '\t')) continue;
    value += c;
    if (quoted || (c != ' ' && c != '\t')) kept = value.size();
  }
  value.resize(kept);
  return value;
}

// The directory whose ".git" marks the repository holding `path`: `path`
// itself or its nearest parent with a ".git" entry.
std::optional<std::string> repository_top(std::string_view path) {
  std::string directory(path);
  while (true) {
    struct stat st{};
    // lstat counts a ".git" file or link as well as a directory; "/" itself is checked before the
    // search gives up.
    if (::lstat(join(directory, ".git").c_str(), &st) == 0) return directory;
    if (directory == "/") return std::nullopt;
    directory = parent_directory(directory);
  }
}

// The repository's own directory: ".git", or where a ".git" file's
// "gitdir:" line points (a linked worktree keeps info/ in the common directory).
std::optional<std::string> git_directory(const std::string& top) {
  std::string dot_git = join(top, ".git");
  struct stat st{};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  // A ".git" file names the real directory on its "gitdir:" line. Surrounding blanks and the
  // trailing newline are trimmed, and a relative target is taken from the top.
  auto text = read_text_file(dot_git);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string_view target = std::string_view(*text).substr(7);
  while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
  while (!target.empty() && std::isspace(static_cast<unsigned char>(target.back()))) target.remove_suffix(1);
  if (target.empty()) return std::nullopt;
  std::string directory = target[0] == '/' ? std::string(target) : join(top, target);
  // A relative commondir is resolved against this git directory, and the common directory replaces
  // it, so info/exclude and config are read from there.
  if (auto common = read_text_file(join(directory, "commondir"))) {
    std::string_view relative = *common;
    while (!relative.empty() && std::isspace(static_cast<unsigned char>(relative.back()))) relative.remove_suffix(1);
    if (!relative.empty()) directory = relative[0] == '/' ? std::string(relative) : join(directory, relative);
  }
  return directory;
}

std::optional<std::string> global_excludes_path(const GitEnvironment& git, const std::optional<std::string>& git_dir) {
  std::vector<std::string> configs;
  std::string xdg = !git.xdg_config_home.empty() ? git.xdg_config_home
                    : !git.home.empty()          ? join(git.home, ".config")
                                                 : std::string();
  if (!xdg.empty()) configs.push_back(join(xdg, "git/config"));
  if (!git.home.empty()) configs.push_back(join(git.home, ".gitconfig"));
  if (git_dir) configs.push_back(join(*git_dir, "config"));
  std::optional<std::string> setting;
  // Files are read in increasing precedence: a later file's setting replaces an earlier one, and a
  // file without a setting leaves it unchanged.
  for (const std::string& config : configs) {
    auto text = read_text_file(config);
    if (!text) continue;
    if (auto value = excludes_file_setting(*text, git.home)) setting = std::move(value);
  }
  if (setting) {
    // A relative setting would depend on the directory git runs in.
    if (setting->empty() || (*setting)[0] != '/') return std::nullopt;
    return setting;
  }
  if (!xdg.empty()) return join(xdg, "git/ignore");
  return std::nullopt;
}

PatternList read_list(const std::string& path, std::string_view base) {
  auto text = read_text_file(path);
  if (!text) return PatternList();
  return PatternList::parse(*text, base);
}

}  // namespace

GitEnvironment GitEnvironment::from_process() {
  GitEnvironment git;
  if (const char* home = std::getenv("HOME")) git.home = home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) git.xdg_config_home = xdg;
  return git;
}

PatternList read_ignore_file(int directory, const char* name, std::string_view base) {
  UniqueFd file = open_regular(directory, name);
  if (!file) return PatternList();
  return PatternList::parse(read_bounded(file.get()), base);
}

std::optional<std::string> excludes_file_setting(std::string_view text, std::string_view home) {
  std::optional<std::string> setting;
  std::string section;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A value continued on the next line.
    std::string joined;
    // A trailing backslash joins the next line and is dropped; on the last line of the text it
    // stays part of the line.
    while (line.ends_with('\\') && !text.empty()) {
      joined.append(line.substr(0, line.size() - 1));
      end = text.find('\n');
      line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (!joined.empty()) {
      joined.append(line);
      line = joined;
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // For "[core]" the ']' is at 5, giving header "core"; without a ']' the rest of the line is
      // taken.
      std::string_view header = line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1);
      while (!header.empty() && std::isspace(static_cast<unsigned char>(header.front()))) header.remove_prefix(1);
      // "[core]" only: a subsection ("[core "x"]" or "[core.x]") is another section.
      std::size_t name_end = header.find_first_of(" \t\".");
      // Anything after the name appends "+", so [core "x"] becomes a section that never equals
      // "core". Names are lowercased, so "[Core]" counts.
      section = name_end == std::string_view::npos ? lowercase_ascii(header) : lowercase_ascii(header) + "+";
      continue;
    }
    std::size_t key_end = line.find_first_of("= \t");
    std::string key = lowercase_ascii(line.substr(0, key_end));
    if (section != "core" || key != "excludesfile") continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;  // a bare key is a boolean, not a path
    std::string value = config_value(line.substr(equals + 1));
    // With home "/h", "~/x" becomes "/h/x". With no home the line is skipped and any earlier value
    // stands.
    if (value == "~" || value.starts_with("~/")) {
      if (home.empty()) continue;
      value = std::string(home) + value.substr(1);
    }
    setting = std::move(value);
  }
  return setting;
}

void prepare_stack(std::string_view root, const GitEnvironment& git, IgnoreStack& stack) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::optional<std::string> top = repository_top(root);
  std::optional<std::string> git_dir = top ? git_directory(*top) : std::nullopt;
  // Exclude patterns are taken relative to the repository top, or to the root when no repository
  // holds it.
  const std::string base = top ? *top : std::string(root);
  if (auto global = global_excludes_path(git, git_dir)) stack.add_exclude_list(read_list(*global, base));
  if (git_dir) stack.add_exclude_list(read_list(join(*git_dir, "info/exclude"), base));

  // The parent directories, outermost first, down to the root's parent.
  std::vector<std::string> parents;
  // For root "/a/b/c" in repository "/a" this collects "/a/b" then "/a", and the loop below pushes
  // "/a" first. A root that is the top or "/" has no parents.
  if (root != "/" && (!top || *top != root)) {
    std::string directory = parent_directory(root);
    while (true) {
      parents.push_back(directory);
      if (directory == "/" || (top && directory == *top)) break;
      directory = parent_directory(directory);
    }
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    int fd;
    // A directory that cannot be opened still pushes an empty list per file name, so each parent
    // adds as many lists as kIgnoreFileNames has entries.
    while ((fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    UniqueFd directory(fd);
    for (std::string_view name : kIgnoreFileNames) {
      // .gitignore is pushed before .ignore, so .ignore takes precedence within one directory.
      stack.push(directory ? read_ignore_file(directory.get(), name.data(), *it) : PatternList());
    }
  }
}

}  // namespace computer::management::ignore
