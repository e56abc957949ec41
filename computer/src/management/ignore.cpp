/*
 * Implements gitignore-style matching. wildmatch is a glob matcher with git's rules for "*", "**",
 * "?", bracket expressions and backslash escapes. PatternList parses one ignore file into patterns
 * tied to a base directory: patterns without a slash test only the entry's name, and the rest test
 * the path relative to the base. match scans from the last pattern to the first, so a later line
 * overrides an earlier one and "!" lines re-include. IgnoreStack layers per-directory lists,
 * pushed and popped as a walk enters and leaves directories, over exclude lists that are asked
 * only when no directory list decides.
 */
#include "management/ignore.h"

#include <cctype>

namespace computer::management::ignore {

namespace {

// kAbortAll means the text ran out, so no later start for an enclosing star can help.
// kAbortToStarStar means a single star met a slash, and only an enclosing "**" may keep trying.
enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// A bracket expression's "[:name:]" class.
bool in_class(std::string_view name, unsigned char c, bool& known) {
  // Unknown class names set known to false, and the caller then aborts the whole match.
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// The pattern and the text end at their sizes; at() gives '\0' past the end,
// which neither contains (names and paths hold no NUL).
struct Wild {
  std::string_view pattern;
  std::string_view text;
  bool pathname;

  char pat(std::size_t i) const { return i < pattern.size() ? pattern[i] : '\0'; }
  char txt(std::size_t i) const { return i < text.size() ? text[i] : '\0'; }

  WildResult run(std::size_t p, std::size_t t) const {
    // Each step consumes one pattern character and one text character. Branches that take more
    // adjust p or t themselves.
    for (; p < pattern.size(); ++t, ++p) {
      char p_ch = pattern[p];
      char t_ch = txt(t);
      // Only a star can match empty text. Any other pattern character at the end of the text fails
      // for every start of an enclosing star.
      if (t >= text.size() && p_ch != '*') return kAbortAll;
      switch (p_ch) {
        case '\\':
          // A backslash matches the next character literally; a trailing
          // one matches nothing.
          p_ch = pat(++p);
          if (p >= pattern.size()) return kNoMatch;
          if (t_ch != p_ch) return kNoMatch;
          continue;
        default:
          if (t_ch != p_ch) return kNoMatch;
          continue;
        case '?':
          // In pathname mode "?" never matches a slash.
          if (pathname && t_ch == '/') return kNoMatch;
          continue;
        case '*': {
          bool match_slash;
          if (pat(++p) == '*') {
            const std::size_t star_start = p - 1;
            while (pat(++p) == '*') {
            }
            const bool after_slash = star_start == 0 || pattern[star_start - 1] == '/';
            const bool before_slash = p >= pattern.size() || pattern[p] == '/' ||
                                      (pattern[p] == '\\' && pat(p + 1) == '/');
            if (!pathname || (after_slash && before_slash)) {
              // "**/" may match no directory at all.
              if (pathname && pat(p) == '/' && run(p + 1, t) == kMatch) return kMatch;
              match_slash = true;
            } else {
              match_slash = false;
            }
          } else {
            // A single star crosses slashes only outside pathname mode.
            match_slash = !pathname;
          }
          if (p >= pattern.size()) {
            // A trailing "**" matches everything; a trailing "*" only what
            // holds no further slash.
            if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
            return kMatch;
          }
          if (!match_slash && pattern[p] == '/') {
            // One star then a slash: the star takes the rest of this component.
            std::size_t slash = text.find('/', t);
            if (slash == std::string_view::npos) return kNoMatch;
            t = slash;
            break;  // the loop's increments consume the slash in both
          }
          while (true) {
            if (t >= text.size()) break;
            // Pattern "*.c" against "foo.c": t jumps straight to the "." at 3 instead of trying
            // every position.
            if (!is_glob_special(pattern[p])) {
              // Skip ahead to the next place the literal after the star can match.
              const char literal = pattern[p];
              while (t < text.size() && (match_slash || text[t] != '/') && text[t] != literal) ++t;
              if (txt(t) != literal) return kNoMatch;
            }
            // A single star that fails just before a slash cannot extend past it, so the abort
            // passes up to a "**", which absorbs it and tries the next position.
            WildResult matched = run(p, t);
            if (matched != kNoMatch) {
              if (!match_slash || matched != kAbortToStarStar) return matched;
            } else if (!match_slash && txt(t) == '/') {
              return kAbortToStarStar;
            }
            ++t;
          }
          // Every text position was tried.
          return kAbortAll;
        }
        case '[': {
          p_ch = pat(++p);
          // "!" and "^" both negate.
          if (p_ch == '!') p_ch = '^';
          const bool negated = p_ch == '^';
          if (negated) p_ch = pat(++p);
          char prev_ch = 0;
          bool matched = false;
          do {
            // An unclosed bracket aborts the whole match.
            if (p >= pattern.size()) return kAbortAll;
            if (p_ch == '\\') {
              p_ch = pat(++p);
              if (p >= pattern.size()) return kAbortAll;
              if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch != 0 && p + 1 < pattern.size() && pattern[p + 1] != ']') {
              p_ch = pat(++p);
              if (p_ch == '\\') {
                p_ch = pat(++p);
                if (p >= pattern.size()) return kAbortAll;
              }
              if (static_cast<unsigned char>(t_ch) <= static_cast<unsigned char>(p_ch) &&
                  static_cast<unsigned char>(t_ch) >= static_cast<unsigned char>(prev_ch)) {
                matched = true;
              }
              p_ch = 0;  // a range cannot start a new range
            } else if (p_ch == '[' && pat(p + 1) == ':') {
              const std::size_t name_start = p + 2;
              std::size_t close = name_start;
              while (close < pattern.size() && pattern[close] != ']') ++close;
              if (close >= pattern.size()) return kAbortAll;
              // "[:" not closed by ":]" before "]" is read as a literal "[", with p moved back
              // onto it.
              if (close - name_start == 0 || pattern[close - 1] != ':') {
                // Not a class after all: a literal "[".
                p = name_start - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
              } else {
                bool known = false;
                // The name between "[:" and ":]": "[:digit:]" gives "digit".
                std::string_view name = pattern.substr(name_start, close - 1 - name_start);
                if (in_class(name, static_cast<unsigned char>(t_ch), known)) matched = true;
                if (!known) return kAbortAll;
                p = close;
                p_ch = 0;  // a class cannot start a range
              }
            } else if (t_ch == p_ch) {
              matched = true;
            }
            prev_ch = p_ch;
            p_ch = pat(++p);
          } while (p_ch != ']');
          // In pathname mode no bracket matches a slash, even a negated one.
          if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
          continue;
        }
      }
    }
    // The pattern is used up, so it matches only if the text is too.
    return t < text.size() ? kNoMatch : kMatch;
  }
};

// Removes unescaped trailing spaces, as git does.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (c == '\\') {
      ++i;
      // A trailing backslash leaves the line unchanged.
      if (i >= line.size()) return line;
    }
    last_space = std::string_view::npos;
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

std::size_t literal_length(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_glob_special(text[i])) return i;
  }
  return text.size();
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Wild{pattern, text, pathname}.run(0, 0) == kMatch;
}

PatternList PatternList::parse(std::string_view text, std::string_view base) {
  PatternList list;
  list.base_ = std::string(base);
  while (!list.base_.empty() && list.base_.back() == '/') list.base_.pop_back();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Comments and empty lines are dropped before "\r" and trailing spaces are removed, so a line
    // of spaces becomes empty only later and is dropped there.
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    Pattern pattern;
    if (!line.empty() && line[0] == '!') {
      pattern.negative = true;
      line.remove_prefix(1);
    }
    // A trailing slash limits the pattern to directories and is removed before the slash rules
    // below.
    if (!line.empty() && line.back() == '/') {
      pattern.directory_only = true;
      line.remove_suffix(1);
    }
    // A line that was only "!", "/" or "!/" is dropped.
    if (line.empty()) continue;
    // Tested before a leading slash goes, so "/foo" is anchored while "foo/" still matches by
    // name.
    pattern.basename_only = line.find('/') == std::string_view::npos;
    // "*.log" qualifies. "*.l?g" and "**" do not, because the rest after the star contains a glob
    // character.
    pattern.ends_with = line[0] == '*' && literal_length(line.substr(1)) == line.size() - 1;
    // A leading slash only anchors; anchoring follows from the other slash rules.
    if (line[0] == '/') line.remove_prefix(1);
    pattern.text = std::string(line);
    // The literal prefix lets matches compare it directly before any wildcard work.
    pattern.literal_prefix = static_cast<std::uint32_t>(literal_length(line));
    list.patterns_.push_back(std::move(pattern));
  }
  return list;
}

bool PatternList::matches(const Pattern& pattern, std::string_view path, std::string_view name,
                          bool is_directory) const {
  if (pattern.directory_only && !is_directory) return false;
  std::string_view text = pattern.text;
  if (pattern.basename_only) {
    // A pattern with no glob character compares the name exactly.
    if (pattern.literal_prefix == text.size()) return name == text;
    // "*.log" matches "a.log" and also ".log", since the star may be empty.
    if (pattern.ends_with) return name.size() >= text.size() - 1 && name.ends_with(text.substr(1));
    return wildmatch(text, name, false);
  }
  // The path relative to the list's base.
  if (path.size() <= base_.size() + 1 || path.compare(0, base_.size(), base_) != 0 || path[base_.size()] != '/') {
    return false;
  }
  std::string_view relative = path.substr(base_.size() + 1);
  const std::size_t prefix = pattern.literal_prefix;
  if (prefix > 0) {
    if (prefix > relative.size() || relative.compare(0, prefix, text.substr(0, prefix)) != 0) return false;
    if (prefix == text.size()) return relative.size() == prefix;
    text.remove_prefix(prefix);
    relative.remove_prefix(prefix);
  }
  return wildmatch(text, relative, true);
}

Match PatternList::match(std::string_view path, std::string_view name, bool is_directory) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    // The last matching pattern decides, and a negative one turns the result into Included.
    if (matches(*it, path, name, is_directory)) return it->negative ? Match::Included : Match::Ignored;
  }
  return Match::None;
}

void IgnoreStack::add_exclude_list(PatternList list) { excludes_.push_back(std::move(list)); }

void IgnoreStack::push(PatternList list) { directories_.push_back(std::move(list)); }

// Popping an empty stack does nothing.
void IgnoreStack::pop() {
  if (!directories_.empty()) directories_.pop_back();
}

bool IgnoreStack::ignored(std::string_view path, std::string_view name, bool is_directory) const {
  // The innermost directory's list is asked first, and lists with no patterns are skipped.
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    if (it->empty()) continue;
    Match match = it->match(path, name, is_directory);
    if (match != Match::None) return match == Match::Ignored;
  }
  // Exclude lists decide only when no directory list did, the last one added first.
  for (auto it = excludes_.rbegin(); it != excludes_.rend(); ++it) {
    Match match = it->match(path, name, is_directory);
    if (match != Match::None) return match == Match::Ignored;
  }
  // A path no list matches is not ignored.
  return false;
}

}  // namespace computer::management::ignore
