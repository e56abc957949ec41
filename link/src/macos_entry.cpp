/*
 * Prepares a launch with no arguments. redirect_log picks a log path, creates its directory, opens
 * the file and points descriptors 1 and 2 at it. arguments supplies the implied command.
 */
#include "macos_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include "environment.h"
#include "files.h"
#include "sys_error.h"

namespace tavik_link::macos_entry {

std::expected<computer::UniqueFd, std::string> redirect_log() {
  std::string path;
  // An empty TAVIK_COMPUTER_LOG counts as unset.
  if (auto log = computer::environment::var_os("TAVIK_COMPUTER_LOG"); log && !log->empty()) {
    path = *log;
  } else if (auto home = computer::environment::var_os("HOME")) {
    path = *home;
    // A separator is added only when missing: HOME "/Users/x" and "/Users/x/" both give
    // "/Users/x/Library/Logs/Tavik Link.log".
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += "Library/Logs/Tavik Link.log";
  } else {
    return std::unexpected("HOME is required for the native desktop diagnostic log");
  }

  if (std::string parent = computer::files::parent_of(path); !parent.empty()) {
    if (auto made = computer::files::create_directories(parent); !made) {
      return std::unexpected(path + ": " + made.error().message());
    }
  }
  computer::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return std::unexpected(path + ": " + computer::SysError::last().message());

  // The C streams are flushed first, so text already buffered goes to the old destinations, not
  // into the log.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(log.get(), STDOUT_FILENO) < 0 || ::dup2(log.get(), STDERR_FILENO) < 0) {
    return std::unexpected("could not redirect native desktop log: " +
                           computer::SysError::last().message());
  }
  return log;
}

Arguments arguments(const Arguments& args, bool headless) {
  if (!args.empty()) return args;
  return {headless ? "run" : "desktop"};
}

}  // namespace tavik_link::macos_entry
