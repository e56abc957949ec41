/*
 * Shared checks on the two paths a service file embeds, and recovery of the home from the program
 * arguments read back from such a file.
 */
#include "service/service_text.h"

#include <algorithm>
#include <utility>

namespace tavik_link::service {

namespace {

// Bytes below 0x20 and DEL count as control; the cast to unsigned char keeps bytes of UTF-8
// sequences, which may be negative as plain char, from matching.
bool has_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::expected<void, std::string> check_service_paths(const std::string& executable, const std::string& home) {
  const std::pair<const char*, const std::string*> paths[] = {{"program", &executable}, {"home", &home}};
  for (const auto& [what, path] : paths) {
    // Not printed: it would break the one line of the message.
    if (has_control(*path)) {
      return std::unexpected(std::string("the ") + what +
                             " path holds a control character (a newline, a tab), which a service file cannot name");
    }
    // The program path is checked fully before the home, so the message names the first path that
    // fails.
    if (path->empty() || path->front() != '/') {
      return std::unexpected(std::string("a service needs an absolute ") + what + " path: " + *path);
    }
  }
  return {};
}

std::optional<std::string> home_argument(const std::vector<std::string>& arguments) {
  auto found = std::find(arguments.begin(), arguments.end(), "--home");
  // Only the first "--home" counts; a trailing "--home" with no value gives nothing rather than an
  // empty home.
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

}  // namespace tavik_link::service
