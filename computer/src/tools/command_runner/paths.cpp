/*
 * Compares paths by their components without touching the file system, and resolves a path through
 * realpath only on request; same_components walks both strings in step with next_component.
 */
#include "tools/command_runner/paths.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace computer::tools::command_runner::paths {

namespace {

// The next component of `path` from `position`, skipping separators and ".".
std::string_view next_component(std::string_view path, std::size_t& position) {
  // Loops so that a "." component is skipped and the next one read; the empty view returned at the
  // end is the end marker, since a found component is never empty.
  for (;;) {
    while (position < path.size() && path[position] == '/') ++position;
    if (position >= path.size()) return {};
    std::size_t end = path.find('/', position);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(position, end - position);
    position = end;
    if (component != ".") return component;
  }
}

}  // namespace

bool same_components(std::string_view a, std::string_view b) {
  bool a_rooted = !a.empty() && a.front() == '/';
  bool b_rooted = !b.empty() && b.front() == '/';
  // A rooted and a relative path never match even with equal components: "/a" and "a" differ.
  if (a_rooted != b_rooted) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    std::string_view x = next_component(a, i);
    std::string_view y = next_component(b, j);
    if (x != y) return false;
    // Both ran out together: "/a//b/" and "/a/b" both yield a, b and then the empty view.
    if (x.empty()) return true;
  }
}

std::string canonical_or_same(const std::string& path) {
  // realpath with a null buffer allocates its result, hence the std::free deleter; on any failure,
  // such as a missing path, the input comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return path;
  return std::string(resolved.get());
}

}  // namespace computer::tools::command_runner::paths
