// One event of the activity journal and its line: what ran on this machine
// for the service, where, and how it ended. Never what a file holds, what a
// command printed or the command text (a command line can carry a token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace computer::activity {

namespace kinds {
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kManagement = "management";
}  // namespace kinds

// Bounds of what one line may hold, so that a line stays small whatever the
// server sends: at most kMaxPaths paths, each cut to kMaxPathBytes; other
// texts cut to kMaxTextBytes. A cut text ends with kCutMark.
inline constexpr std::size_t kMaxPaths = 16;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxTextBytes = 256;
inline constexpr std::string_view kCutMark = "\u2026";
// Longest line the readers take; longer ones are shown as unreadable.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

struct Entry {
  // When it was recorded: a tool's or request's end, a command's start or
  // end. UTC with milliseconds and "Z".
  std::string time;
  std::string kind;  // one of kinds::
  // The tool ("computer.Directory.write_file"), the management operation
  // ("file-stat"), or for a command "start" / "end".
  std::string name;
  std::string id;  // the invocation, request or command id
  std::string cwd;
  std::vector<std::string> paths;  // absolute, as named by the call
  std::size_t paths_omitted = 0;   // beyond kMaxPaths
  // The runtime's own words: "completed", "error", "execution_uncertain" for
  // tools and management; "running", then "terminal" for commands.
  std::string status;
  std::optional<std::string> error_code;  // the error code, never its message
  std::optional<std::int64_t> duration_ms;
  std::optional<int> exit_code;          // command end, when the shell exited
  std::optional<std::string> reason;     // command end: why it was ended
  std::optional<std::string> invocation;  // command: the invocation that started it

  // Adds `path` within the bounds.
  void add_path(std::string path);
};

// The line of `entry`: compact JSON with its members in a fixed order and a
// final line feed. Texts are cut to their bounds; bytes that are not UTF-8
// become U+FFFD.
std::string encode(const Entry& entry);

// Reads one line back (without its line feed). The error says why it is not
// an entry line.
std::expected<Entry, std::string> decode(std::string_view line);

// `text` cut to at most `max_bytes` bytes on a character boundary, kCutMark
// appended when anything was cut.
std::string bounded(std::string_view text, std::size_t max_bytes);

}  // namespace computer::activity
