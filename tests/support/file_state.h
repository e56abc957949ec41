// Small observations of the file system for tests: modes, directory
// listings, and a umask that is put back at the end of a scope.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace test_support {

// The permission bits of `path` (following symbolic links), or -1 when it
// cannot be stat'ed.
inline int mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The names in `directory`, sorted; empty when it cannot be listed.
inline std::set<std::string> entry_names(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The names in `directory` that end with `suffix`.
inline std::set<std::string> entry_names_with_suffix(const std::string& directory, const std::string& suffix) {
  std::set<std::string> matching;
  for (const auto& name : entry_names(directory)) {
    if (name.ends_with(suffix)) matching.insert(name);
  }
  return matching;
}

// The names in `directory` that start with `prefix`.
inline std::set<std::string> entry_names_with_prefix(const std::string& directory,
                                                     const std::string& prefix) {
  std::set<std::string> matching;
  for (const auto& name : entry_names(directory)) {
    if (name.starts_with(prefix)) matching.insert(name);
  }
  return matching;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace test_support
