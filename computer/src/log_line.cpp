/*
 * Builds text plus line feed in one buffer and writes it to standard error, resuming after short
 * or interrupted writes and stopping silently on any other failure.
 */
#include "log_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace computer {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace computer
