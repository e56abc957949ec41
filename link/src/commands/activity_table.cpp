// The readable form of the journal's lines.
#include <time.h>

#include <cstdio>
#include <string>

#include "commands/activity.h"

namespace tavik_link::commands {

namespace {

namespace activity = computer::activity;

// Column widths of the table, with TIME fixed at 19 to fit "YYYY-MM-DD HH:MM:SS". padded only adds
// spaces, so a longer WHAT or WHERE value is kept whole and pushes the later columns to the right.
constexpr std::size_t kKindWidth = 10;
constexpr std::size_t kWhatWidth = 44;
constexpr std::size_t kWhereWidth = 28;

// Control characters (and DEL) become '?'; the rest is kept as it is.
std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Works byte by byte, so the bytes of a multibyte UTF-8 character, all 0x80 or above, pass
    // unchanged, while "a\tb" becomes "a?b".
    shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  return shown;
}

std::string padded(std::string text, std::size_t width) {
  // Only ever lengthens: text already at or beyond `width` comes back whole.
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// "2026-12-13T18:40:00.123Z" in local time, "2026-12-13 19:40:00"; the text
// as it is when it is not such a time.
std::string local_time(const std::string& utc) {
  struct tm parts{};
  int milliseconds = 0;
  // All seven fields must match, including the three-digit fraction and the final Z. A time such
  // as "...T18:40:00Z" fills only six, so it is shown as written. The milliseconds are read but
  // then dropped.
  if (std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds) != 7) {
    return printable(utc);
  }
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, and
  // localtime_r then moves them to the machine's zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  time_t seconds = ::timegm(&parts);
  struct tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return printable(utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The tool's method ("write_file" of "computer.Directory.write_file"), the
// operation, or "command start".
std::string what(const activity::Entry& entry) {
  std::string text;
  if (entry.kind == activity::kinds::kTool) {
    // The last dot decides, so "computer.Directory.write_file" gives "write_file", and a name
    // without a dot stays whole.
    auto dot = entry.name.rfind('.');
    text = dot == std::string::npos ? entry.name : entry.name.substr(dot + 1);
  } else if (entry.kind == activity::kinds::kCommand) {
    text = "command " + entry.name + " " + entry.id.substr(0, 8);
  } else {
    text = entry.name;
  }
  if (!entry.paths.empty()) text += " " + entry.paths.front();
  // Counts the paths that are not shown. Three paths with five omitted show the first and then
  // "(+7)". The conditional keeps an empty list from subtracting one.
  std::size_t more = entry.paths.size() - (entry.paths.empty() ? 0 : 1) + entry.paths_omitted;
  if (more > 0) text += " (+" + std::to_string(more) + ")";
  return printable(text);
}

std::string outcome(const activity::Entry& entry) {
  std::string text = entry.status;
  // The optional parts follow the status in a fixed order: error code, "exit N", the reason in
  // parentheses, then "N ms".
  if (entry.error_code) text += " " + *entry.error_code;
  if (entry.exit_code) text += " exit " + std::to_string(*entry.exit_code);
  if (entry.reason) text += " (" + *entry.reason + ")";
  if (entry.duration_ms) text += " " + std::to_string(*entry.duration_ms) + " ms";
  return printable(text);
}

}  // namespace

std::string activity_header() {
  return padded("TIME", 19) + "  " + padded("KIND", kKindWidth) + "  " + padded("WHAT", kWhatWidth) + "  " +
         padded("WHERE", kWhereWidth) + "  OUTCOME";
}

std::string activity_row(std::string_view line) {
  auto entry = activity::decode(line);
  if (!entry) {
    // printable also replaces newlines, so an undecodable line still prints as one row: the
    // decoder's error, then the line as bounded to 80 by activity::bounded.
    return "(unreadable line, " + printable(entry.error()) + ") " + printable(activity::bounded(line, 80));
  }
  return padded(local_time(entry->time), 19) + "  " + padded(printable(entry->kind), kKindWidth) + "  " +
         padded(what(*entry), kWhatWidth) + "  " + padded(printable(entry->cwd), kWhereWidth) + "  " +
         outcome(*entry);
}

}  // namespace tavik_link::commands
