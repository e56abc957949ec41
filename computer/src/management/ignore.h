// Ignore rules in the gitignore format, matched as git matches them.
//
// A PatternList holds the patterns of one file, relative to the directory
// they apply to (its base). An IgnoreStack holds the lists that apply to one
// place of a walk and decides as git does: the deepest directory's list that
// has a matching pattern decides, and within one list the last matching
// pattern wins; the exclude lists (the repository's info/exclude, then the
// user's global file) are asked only when no directory list matched.
//
// Paths given to the matchers are absolute, and a list only considers paths
// below its base. A directory that is ignored hides everything below it; the
// stack does not check ancestors itself, since a walk never enters an
// ignored directory (see ignored_with_ancestors for one-off questions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace computer::management::ignore {

// git's wildmatch: `*` and `?` and bracket expressions, backslash escapes,
// and, with `pathname`, `/` matched only literally or by `**` between slashes.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

enum class Match : std::uint8_t { None, Ignored, Included };

class PatternList {
 public:
  PatternList() = default;
  // Parses the text of an ignore file whose patterns apply below `base` (an
  // absolute directory path).
  static PatternList parse(std::string_view text, std::string_view base);

  // The decision of the last pattern matching `path` (absolute; `name` is
  // its last component), or None.
  Match match(std::string_view path, std::string_view name, bool is_directory) const;

  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string text;  // without "!", the trailing "/" and a leading "/"
    std::uint32_t literal_prefix = 0;  // leading characters without wildcards
    bool negative = false;
    bool directory_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the name
    bool ends_with = false;      // "*literal": matched as a suffix of the name
  };

  bool matches(const Pattern& pattern, std::string_view path, std::string_view name, bool is_directory) const;

  std::string base_;  // without a trailing "/" ("" for the root)
  std::vector<Pattern> patterns_;
};

class IgnoreStack {
 public:
  // Lists consulted last, lowest precedence first (global file, then
  // info/exclude).
  void add_exclude_list(PatternList list);
  // A directory's list; lists pushed later (deeper directories) take
  // precedence. Empty lists are kept so that push and pop stay paired.
  void push(PatternList list);
  void pop();

  bool ignored(std::string_view path, std::string_view name, bool is_directory) const;

 private:
  std::vector<PatternList> directories_;
  std::vector<PatternList> excludes_;
};

}  // namespace computer::management::ignore
