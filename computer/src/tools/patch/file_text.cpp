#include "tools/patch/file_text.h"

#include <algorithm>

namespace computer::tools::patch {

FileText split_file_text(std::string_view text) {
  FileText file;
  file.lines.reserve(text.size() / 32 + 1);  // a guess; lines of source code are short
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(pos, nl - pos);
    // Every "\r\n" of the text ends some line here, so this also finds them all.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      file.crlf = true;
    }
    file.lines.push_back(line);
    pos = nl + 1;
  }
  if (pos == text.size()) {
    file.trailing_newline = true;
  } else {
    file.lines.push_back(text.substr(pos));
  }
  return file;
}

std::string render_file_text(const FileText& file, std::span<const Replacement> replacements) {
  const std::string_view newline = file.crlf ? "\r\n" : "\n";

  // Visit the resulting lines in order without building them as a list.
  auto for_each_line = [&](auto&& visit) {
    std::size_t next = 0;  // first original line not yet emitted
    for (const Replacement& r : replacements) {
      for (std::size_t i = next; i < r.start; ++i) visit(file.lines[i]);
      for (std::string_view line : r.new_lines) visit(line);
      next = std::max(next, r.start + r.old_len);
    }
    for (std::size_t i = next; i < file.lines.size(); ++i) visit(file.lines[i]);
  };

  std::size_t size = 0;
  std::size_t count = 0;
  for_each_line([&](std::string_view line) {
    size += line.size();
    ++count;
  });
  if (count > 0) size += (count - 1 + (file.trailing_newline ? 1 : 0)) * newline.size();
  else if (file.trailing_newline) size += newline.size();

  std::string out;
  out.reserve(size);
  bool first = true;
  for_each_line([&](std::string_view line) {
    if (!first) out.append(newline);
    out.append(line);
    first = false;
  });
  if (file.trailing_newline) out.append(newline);
  return out;
}

}  // namespace computer::tools::patch
