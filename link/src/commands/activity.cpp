/*
 * Implements the activity command. It parses the options, then prints the last lines of the
 * journal under the configuration home, either as table rows or as raw JSON lines. With --follow
 * it keeps printing whatever the reader's next returns until SIGINT or SIGTERM arrives. The stop
 * signals are blocked and then collected with sigtimedwait, which also serves as the poll sleep,
 * so a signal ends the loop between reads rather than ending the process in the middle of a line.
 */
#include "commands/activity.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>
#include <set>
#include <vector>

#include "activity/journal.h"
#include "activity/reader.h"

namespace tavik_link::commands {

namespace {

namespace activity = computer::activity;

constexpr std::size_t kDefaultLines = 20;
// How often --follow looks for new lines.
constexpr long kFollowPollMilliseconds = 200;

struct Options {
  std::size_t lines = kDefaultLines;
  bool follow = false;
  bool json = false;
};

std::expected<Options, std::string> read_options(const Arguments& args) {
  Options options;
  std::set<std::string> seen;
  // Starts at 1 to skip the command name; values are consumed by ++i and never enter seen, so "-n
  // 5 -n 6" is refused as duplicate -n.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (!seen.insert(token).second) return std::unexpected("duplicate option: " + token);
    if (token == "--home" || token == "-n") {
      // A missing, empty or "--"-prefixed value is refused, so "-n --json" reports "-n requires a
      // value" instead of reading --json as a count.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return std::unexpected(token + " requires a value");
      }
      // The value of --home is only skipped here; config_home reads it again from the raw
      // arguments.
      const std::string& value = args[++i];
      if (token == "-n") {
        std::size_t count = 0;
        // from_chars takes no sign or spaces, and the whole value must be used: "12x" and "-1" are
        // refused, as is any count above kMaxTailLines; 0 is allowed.
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
        if (error != std::errc() || end != value.data() + value.size() || count > activity::kMaxTailLines) {
          return std::unexpected("-n takes a number of lines from 0 to " + std::to_string(activity::kMaxTailLines) +
                                 ", not " + value);
        }
        options.lines = count;
      }
      continue;
    }
    if (token == "--follow") {
      options.follow = true;
      continue;
    }
    if (token == "--json") {
      options.json = true;
      continue;
    }
    return std::unexpected("unknown activity option: " + token);
  }
  return options;
}

void print(const std::vector<std::string>& lines, bool json) {
  // In table mode each JSON line is rendered by activity_row; in --json mode it is printed
  // unchanged.
  for (const std::string& line : lines) std::cout << (json ? line : activity_row(line)) << "\n";
  std::cout.flush();
}

// Blocks SIGINT and SIGTERM so that they are taken by `stop_requested`
// instead of ending the process between two lines.
sigset_t block_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked for the calling thread; signals that arrive meanwhile stay pending until sigtimedwait
  // takes them.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

// Waits one poll interval; true when Ctrl+C or SIGTERM came meanwhile.
bool stop_requested(const sigset_t& stops) {
  // 200 ms written as 0 s plus 200'000'000 ns.
  struct timespec wait{0, kFollowPollMilliseconds * 1'000'000};
  // Gives -1 on timeout or error, so only a SIGINT or SIGTERM that was actually taken stops the
  // loop.
  int taken = sigtimedwait(&stops, nullptr, &wait);
  return taken == SIGINT || taken == SIGTERM;
}

}  // namespace

CommandResult activity(const Arguments& args) {
  auto options = read_options(args);
  if (!options) return std::unexpected(options.error());
  std::string path = activity::journal_path(cli_environment::config_home(args));
  activity::Reader reader(path, activity::kKeptFiles);
  if (auto opened = reader.open(); !opened) return std::unexpected(path + ": " + opened.error().message());

  // Blocked before any output, so a signal that arrives during the first print stays pending
  // instead of interrupting it.
  const sigset_t stops = block_stop_signals();
  // A missing journal is not an error: without --follow the command succeeds after the notice, and
  // with it the loop keeps polling the reader.
  if (!reader.exists()) {
    std::cout << "no activity yet: " << path << " does not exist\n" << std::flush;
    if (!options->follow) return {};
  } else {
    if (!options->json) std::cout << activity_header() << "\n";
    print(reader.last(options->lines), options->json);
  }
  // The failure state of std::cout covers every earlier write, such as one to a closed pipe.
  if (!std::cout) return std::unexpected(std::string("activity could not be written to standard output"));
  if (!options->follow) return {};

  while (!stop_requested(stops)) {
    std::vector<std::string> lines = reader.next();
    // Nothing new: the loop goes straight back to waiting, which is also the poll delay.
    if (lines.empty()) continue;
    print(lines, options->json);
    if (!std::cout) return std::unexpected(std::string("activity could not be written to standard output"));
  }
  return {};
}

}  // namespace tavik_link::commands
