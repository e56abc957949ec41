#include "tools/read_window.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/file_tools.h"
#include "utf8.h"

namespace computer::tools::read_window {
namespace {

constexpr std::string_view kLineCutMarker = "...（单行超过 2000 字符，已截断）";

std::string truncation_notice(std::uint64_t bytes, std::uint64_t lines, std::uint64_t next) {
  return "\n（内容被截断，文件共 " + std::to_string(bytes) + " 字节、" + std::to_string(lines) +
         " 行；用 offset=" + std::to_string(next) + " 继续）";
}

std::string out_of_range(std::uint64_t offset, std::uint64_t lines) {
  return "offset " + std::to_string(offset) + " is out of range: the file has " +
         std::to_string(lines) + " lines";
}

// The byte budget of a window: room is left for the longest notice a file
// of `bytes` bytes and `lines` lines can need, so that a window plus its
// notice never exceeds kMaxReadBytes.
std::size_t budget_for(std::uint64_t bytes, std::uint64_t lines) {
  const std::size_t notice_max = truncation_notice(bytes, lines, lines).size();
  return notice_max > FileTools::kMaxReadBytes - 1 ? 0 : FileTools::kMaxReadBytes - 1 - notice_max;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::uint64_t count_newlines(std::string_view text) {
  std::uint64_t count = 0;
  for (const char* at = text.data(), *end = text.data() + text.size();
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr;
       ++at) {
    ++count;
  }
  return count;
}

// The lines of the window as they stream past. The budget depends on the
// file's size and line count, known only at the end, so lines are taken
// against the largest budget any file can have, with the window's length
// after each; the real budget then keeps a prefix of them. Taking lines is
// greedy (the first line that does not fit ends the window), so that prefix
// is exactly the window the real budget gives.
class Window {
 public:
  explicit Window(std::size_t max_lines) : max_lines_(max_lines), full_(max_lines == 0) {}

  bool full() const { return full_; }

  // Adds text of the current line (whole characters). Only the part within
  // kMaxLineUnits UTF-16 units is kept; past it, the units are only known
  // to exceed the limit.
  void add(std::string_view text) {
    if (!counting_) {
      // A UTF-16 unit takes at least one byte: a line this short is never cut.
      if (kept_.size() + text.size() <= FileTools::kMaxLineUnits) {
        kept_.append(text);
        return;
      }
      counting_ = true;
      units_ = utf8::utf16_length(kept_);
    }
    if (units_ > FileTools::kMaxLineUnits) return;
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (is_continuation(byte)) {
        kept_.push_back(c);  // only a kept character gets here: a dropped one ends the loop
        continue;
      }
      if (units_ >= FileTools::kMaxLineUnits) {
        ++units_;  // a character starting at the limit: the line is cut before it
        return;
      }
      kept_.push_back(c);
      units_ += byte >= 0xF0 ? 2 : 1;  // four-byte sequences need a surrogate pair
    }
  }

  // Ends the current line: takes it if it fits the largest budget.
  void end_line() {
    bool cut = counting_ && units_ > FileTools::kMaxLineUnits;
    std::size_t taken = lengths_.size();
    std::size_t grown = (taken > 0 ? 1 : 0) + kept_.size() + (cut ? kLineCutMarker.size() : 0);
    if (out_.size() + grown > kLargestBudget) {
      full_ = true;
    } else {
      if (taken > 0) out_.push_back('\n');
      out_.append(kept_);
      if (cut) out_.append(kLineCutMarker);
      lengths_.push_back(out_.size());
      full_ = lengths_.size() == max_lines_;
    }
    kept_.clear();
    counting_ = false;
    units_ = 0;
  }

  // The window under `budget`: its text and how many lines it holds.
  std::pair<std::string, std::size_t> take(std::size_t budget) && {
    auto fitting = std::upper_bound(lengths_.begin(), lengths_.end(), budget);
    std::size_t lines = static_cast<std::size_t>(fitting - lengths_.begin());
    out_.resize(lines == 0 ? 0 : lengths_[lines - 1]);
    return {std::move(out_), lines};
  }

 private:
  // A notice with one-digit numbers is the shortest there is.
  static inline const std::size_t kLargestBudget = budget_for(0, 0);

  std::size_t max_lines_;
  bool full_;
  std::string out_;
  std::vector<std::size_t> lengths_;  // out_'s length after each line taken
  std::string kept_;                  // the current line, cut to the limit
  bool counting_ = false;             // the line is long enough for its units to matter
  std::uint64_t units_ = 0;           // its UTF-16 units, counted up to the limit and one past
};

}  // namespace

ToolResult<std::string> read(int fd, const std::string& path, std::uint64_t offset,
                             std::optional<std::uint64_t> limit, std::size_t chunk_size) {
  // Callers validate the offset; zero would make no line the first one.
  if (offset == 0) return std::unexpected(ToolError::failed("offset must be an integer >= 1"));

  // A small file read without options comes back whole: it is kept until it
  // grows too large for that.
  bool whole_possible = offset == 1 && !limit;
  std::string whole;

  const std::size_t max_lines = limit && *limit < FileTools::kMaxReadLines
                                    ? static_cast<std::size_t>(*limit)
                                    : FileTools::kMaxReadLines;
  Window window(max_lines);
  std::uint64_t total_bytes = 0;
  std::uint64_t newlines = 0;
  char last = '\0';

  files::TextChunks chunks(fd, chunk_size);
  for (;;) {
    auto piece = chunks.next();
    if (!piece) return std::unexpected(ToolError::for_path(piece.error(), path));
    std::string_view text = *piece;
    if (text.empty()) break;
    total_bytes += text.size();
    last = text.back();
    if (whole_possible) {
      whole_possible = whole.size() + text.size() <= FileTools::kMaxReadBytes;
      if (whole_possible) {
        whole.append(text);
      } else {
        std::string().swap(whole);
      }
    }

    // Whole pieces before the window, and lines after it, are only counted.
    if (newlines + 1 < offset) {
      auto in_piece = count_newlines(text);
      if (newlines + 1 + in_piece < offset) {
        newlines += in_piece;
        continue;
      }
    }
    while (!text.empty()) {
      if (window.full()) {
        newlines += count_newlines(text);
        break;
      }
      const void* hit = std::memchr(text.data(), '\n', text.size());
      std::size_t end = hit == nullptr ? text.size()
                                       : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      bool in_window = newlines + 1 >= offset;
      if (in_window) window.add(text.substr(0, end));
      if (hit == nullptr) break;
      if (in_window) window.end_line();
      ++newlines;
      text.remove_prefix(end + 1);
    }
  }

  // Lines: pieces between '\n's, without an empty last piece.
  const bool open_last_line = total_bytes > 0 && last != '\n';
  const std::uint64_t total_lines = newlines + (open_last_line ? 1 : 0);
  if (open_last_line && newlines + 1 >= offset && !window.full()) window.end_line();

  if (offset == 1 && !limit && total_bytes <= FileTools::kMaxReadBytes &&
      total_lines <= FileTools::kMaxReadLines) {
    return whole;
  }
  if (total_lines == 0) {
    if (offset == 1) return std::string();
    return std::unexpected(ToolError::failed(out_of_range(offset, 0)));
  }
  if (total_lines < offset) {
    return std::unexpected(ToolError::failed(out_of_range(offset, total_lines)));
  }

  auto [out, taken] = std::move(window).take(budget_for(total_bytes, total_lines));
  const std::uint64_t next = offset + taken;
  if (next > total_lines) {
    if (last == '\n') out.push_back('\n');
  } else if (limit && taken == *limit) {
    out.push_back('\n');
  } else {
    out.append(truncation_notice(total_bytes, total_lines, next));
  }
  return out;
}

}  // namespace computer::tools::read_window
