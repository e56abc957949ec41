#include "tools/file_tools.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "files.h"
#include "tools/patch.h"
#include "utf8.h"

namespace computer::tools {

namespace {

constexpr std::string_view kLineCutMarker = "...（单行超过 2000 字符，已截断）";

std::string truncation_notice(std::size_t bytes, std::size_t lines, std::uint64_t next) {
  return "\n（内容被截断，文件共 " + std::to_string(bytes) + " 字节、" + std::to_string(lines) +
         " 行；用 offset=" + std::to_string(next) + " 继续）";
}

std::string out_of_range(std::uint64_t offset, std::size_t lines) {
  return "offset " + std::to_string(offset) + " is out of range: the file has " +
         std::to_string(lines) + " lines";
}

// Position just past the next '\n' at or after `from`, or npos.
std::size_t after_newline(std::string_view text, std::size_t from) {
  const void* hit = std::memchr(text.data() + from, '\n', text.size() - from);
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1;
}

// Lines of the text: pieces between '\n's, without an empty last piece.
std::size_t count_lines(std::string_view text) {
  std::size_t newlines = 0;
  for (std::size_t at = 0; (at = after_newline(text, at)) != std::string_view::npos;) ++newlines;
  bool open_last_line = !text.empty() && text.back() != '\n';
  return newlines + (open_last_line ? 1 : 0);
}

// Cuts `line` to its first kMaxLineUnits UTF-16 units and marks the cut.
// Returns the part to keep and whether the marker must follow.
std::pair<std::string_view, bool> cut_long_line(std::string_view line) {
  // A UTF-16 unit takes at least one byte, so short lines need no count.
  if (line.size() <= FileTools::kMaxLineUnits) return {line, false};
  if (utf8::utf16_length(line) <= FileTools::kMaxLineUnits) return {line, false};
  return {line.substr(0, utf8::utf16_prefix_end(line, FileTools::kMaxLineUnits)), true};
}

// The window of `text` starting at line `offset`. `text` is valid UTF-8.
ToolResult<std::string> window(std::string text, std::uint64_t offset,
                               std::optional<std::uint64_t> limit) {
  // Callers validate the offset; zero would make no line the first one.
  if (offset == 0) return std::unexpected(ToolError::failed("offset must be an integer >= 1"));
  const std::string_view all = text;
  const std::size_t total_bytes = all.size();
  const std::size_t total_lines = count_lines(all);

  if (offset == 1 && !limit && total_bytes <= FileTools::kMaxReadBytes &&
      total_lines <= FileTools::kMaxReadLines) {
    return text;
  }
  if (total_lines == 0) {
    if (offset == 1) return std::string();
    return std::unexpected(ToolError::failed(out_of_range(offset, 0)));
  }
  if (total_lines < offset) {
    return std::unexpected(ToolError::failed(out_of_range(offset, total_lines)));
  }

  const std::size_t max_lines =
      limit && *limit < FileTools::kMaxReadLines ? static_cast<std::size_t>(*limit)
                                                 : FileTools::kMaxReadLines;
  // The budget leaves room for the longest notice this file can need, so a
  // window plus its notice never exceeds kMaxReadBytes.
  const std::size_t notice_max = truncation_notice(total_bytes, total_lines, total_lines).size();
  const std::size_t budget =
      notice_max > FileTools::kMaxReadBytes - 1 ? 0 : FileTools::kMaxReadBytes - 1 - notice_max;

  std::size_t pos = 0;
  for (std::uint64_t skip = offset - 1; skip > 0; --skip) pos = after_newline(all, pos);

  std::string out;
  out.reserve(std::min(budget, total_bytes - pos) + notice_max);
  std::size_t taken = 0;
  std::uint64_t next = offset;
  while (taken < max_lines && next <= total_lines) {
    std::size_t end = after_newline(all, pos);
    std::string_view line = end == std::string_view::npos ? all.substr(pos)
                                                          : all.substr(pos, end - 1 - pos);
    auto [kept, cut] = cut_long_line(line);
    std::size_t grown = (taken > 0 ? 1 : 0) + kept.size() + (cut ? kLineCutMarker.size() : 0);
    if (out.size() + grown > budget) break;
    if (taken > 0) out.push_back('\n');
    out.append(kept);
    if (cut) out.append(kLineCutMarker);
    ++taken;
    ++next;
    pos = end == std::string_view::npos ? all.size() : end;
  }

  if (next > total_lines) {
    if (all.back() == '\n') out.push_back('\n');
  } else if (limit && taken == *limit) {
    out.push_back('\n');
  } else {
    out.append(truncation_notice(total_bytes, total_lines, next));
  }
  return out;
}

// open(2) would stop at a NUL byte and reach another file than the one named.
ToolResult<void> reject_nul(std::string_view path, const std::string& resolved) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(ToolError::for_path(
      SysError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"),
      resolved));
}

}  // namespace

ToolResult<std::string> FileTools::read_file_text(std::string_view path,
                                                  std::string_view working_directory,
                                                  std::optional<std::uint64_t> offset,
                                                  std::optional<std::uint64_t> limit) {
  std::string resolved = files::resolve(working_directory, path);
  if (auto checked = reject_nul(path, resolved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto bytes = files::read_whole_file(resolved);
  if (!bytes) return std::unexpected(ToolError::for_path(bytes.error(), resolved));
  return window(utf8::decode_lossy_owned(std::move(*bytes)), offset.value_or(1), limit);
}

ToolResult<std::string> FileTools::write_file(std::string_view path, std::string_view content,
                                              std::string_view working_directory) {
  std::string resolved = files::resolve(working_directory, path);
  if (auto checked = reject_nul(path, resolved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto written = files::write_file_creating_parents(resolved, content); !written) {
    return std::unexpected(ToolError::for_path(written.error(), resolved));
  }
  std::string report = "Success. Wrote " + std::to_string(content.size());
  report += content.size() == 1 ? " byte to " : " bytes to ";
  report += path;
  report += ".\n";
  return report;
}

ToolResult<std::string> FileTools::apply_patch(std::string_view patch_text,
                                               std::string_view working_directory) {
  auto steps = patch::plan(patch_text, working_directory);
  if (!steps) return std::unexpected(std::move(steps.error()));

  std::vector<patch::PatchChange> changes;
  changes.reserve(steps->size());
  for (const patch::PatchStep& step : *steps) {
    if (auto applied = step.apply(); !applied) {
      // Applied steps stay; the report says which, so the caller can go on from there.
      ToolError error = ToolError::from(applied.error());
      if (!changes.empty()) {
        error.message += "\n";
        error.message += patch::format_changes(changes, patch::kPartialHeader);
      }
      return std::unexpected(std::move(error));
    }
    changes.push_back(step.change());
  }
  return patch::format_changes(changes, patch::kSuccessHeader);
}

}  // namespace computer::tools
