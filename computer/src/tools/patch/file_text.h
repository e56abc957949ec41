// A file's text seen as lines, and its reassembly after hunks were applied.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace computer::tools::patch {

// The lines view the text given to split_file_text, which must outlive them.
struct FileText {
  std::vector<std::string_view> lines;  // without "\n" (and the "\r" of "\r\n")
  bool crlf = false;                    // the text contains "\r\n" somewhere
  bool trailing_newline = false;        // the text ends with "\n" (or is empty)
};

// Splits at "\n". A final empty piece is dropped and sets trailing_newline.
// Only a "\r" that precedes a "\n" is removed: a lone "\r" ending the last,
// unterminated line is content and stays.
FileText split_file_text(std::string_view text);

// Lines [start, start + old_len) are replaced by `new_lines`, which view
// text that must outlive the replacement.
struct Replacement {
  std::size_t start = 0;
  std::size_t old_len = 0;
  std::vector<std::string_view> new_lines;
};

// The text after the replacements, which must be in hunk order: starts not
// decreasing and not overlapping. Equal starts take effect in that order, so
// an insertion stays above the lines of a later hunk at the same place.
// Lines are joined with "\n" ("\r\n" when crlf), with a final terminator
// when trailing_newline.
std::string render_file_text(const FileText& file, std::span<const Replacement> replacements);

}  // namespace computer::tools::patch
