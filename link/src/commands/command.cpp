/*
 * Checks the words after the command word against a command's allowed options, and tells whether
 * one flag is present. A command calls scan_options first to reject bad input, then has_flag for
 * each flag it knows. Both skip args[0].
 */
#include "commands/command.h"

#include <algorithm>
#include <set>

namespace tavik_link::commands {

CommandResult scan_options(const Arguments& args, std::string_view command,
                           std::initializer_list<std::string_view> flags) {
  std::set<std::string> seen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& token = args[i];
    // Every token is checked for repeats before its meaning is known, so "--home a --home b" and
    // "--json --json" both fail as duplicates.
    if (!seen.insert(token).second) return std::unexpected("duplicate option: " + token);
    if (token == "--home") {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return std::unexpected(token + " requires a value");
      }
      // The value is neither checked against `flags` nor recorded in `seen`, so two equal values
      // under different options are no duplicate.
      ++i;  // a value is never taken for an option
      continue;
    }
    if (std::find(flags.begin(), flags.end(), token) != flags.end()) continue;
    return std::unexpected("unknown " + std::string(command) + " option: " + token);
  }
  return {};
}

bool has_flag(const Arguments& args, std::string_view flag) {
  // A --home value never starts with "--", so it cannot be mistaken for a flag of that form.
  return args.size() > 1 && std::find(std::next(args.begin()), args.end(), flag) != args.end();
}

}  // namespace tavik_link::commands
