// The patch text grammar: envelope markers, file sections and hunks.
#include <set>
#include <utility>

#include "files.h"
#include "tools/patch.h"
#include "utf8.h"

namespace computer::tools::patch {
namespace {

// Parses the patch text into one PatchAction per file section. Invalid UTF-8 is first decoded
// lossily, CR LF becomes LF, the text is split into lines and trailing blank lines are dropped.
// The first and last remaining lines must then be the exact Begin and End markers. SectionReader
// walks the lines between them with a single cursor: each header starts an action, and its body
// runs up to the next line that begins with "*** ". Once every section is read, a resolved path
// named by more than one section rejects the whole patch.
constexpr std::string_view kBeginMarker = "*** Begin Patch";
constexpr std::string_view kEndMarker = "*** End Patch";
constexpr std::string_view kMovePrefix = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";
constexpr std::string_view kSectionPrefix = "*** ";

// Only the "\r\n" pair is rewritten, so a lone "\r" stays: "a\r\nb\r" becomes "a\nb\r".
std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t cr = text.find("\r\n", pos);
    if (cr == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, cr - pos));
    out.push_back('\n');
    pos = cr + 2;
  }
  return out;
}

// The last piece is always pushed, so "a\n" gives {"a", ""}, and parse trims such trailing blanks.
// The views point into `text`, which parse keeps alive as a local.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

ToolError invalid(std::string message) { return ToolError::failed(std::move(message)); }

// Reads the file sections between the markers, one line at a time.
class SectionReader {
 public:
  SectionReader(std::span<const std::string_view> lines, std::string_view working_directory)
      : lines_(lines), working_directory_(working_directory) {}

  ToolResult<std::vector<PatchAction>> read_all() {
    std::vector<PatchAction> actions;
    // Blank lines between sections are skipped, but any other line here must be a section header.
    while (next_ < lines_.size()) {
      std::string_view line = lines_[next_];
      if (line.empty()) {
        ++next_;
        continue;
      }
      auto header = section_header(line);
      if (!header) return std::unexpected(invalid("invalid patch header: " + std::string(line)));
      // The cursor moves past the header before the body readers run, so they start at the first
      // body line.
      ++next_;
      PatchAction action;
      action.display_path = std::string(header->path);
      action.resolved_path = files::resolve(working_directory_, header->path);
      ToolResult<void> body;
      switch (header->kind) {
        case SectionKind::Add:
          action.kind = PatchAction::Kind::Add;
          body = read_add(action);
          break;
        case SectionKind::Delete:
          action.kind = PatchAction::Kind::Delete;
          // Delete has no body, so a following non-header line is rejected on the next loop as an
          // invalid header.
          break;
        case SectionKind::Update:
          action.kind = PatchAction::Kind::Update;
          body = read_update(action);
          break;
      }
      if (!body) return std::unexpected(std::move(body.error()));
      actions.push_back(std::move(action));
    }
    return actions;
  }

 private:
  // Any "*** " line ends the section, including "*** End of File" or a mistyped marker, and
  // read_all then rejects it unless it is a header.
  bool at_section_end() const {
    return next_ >= lines_.size() || lines_[next_].starts_with(kSectionPrefix);
  }

  ToolResult<void> read_add(PatchAction& action) {
    std::string content;
    while (!at_section_end()) {
      std::string_view line = lines_[next_];
      // An empty line inside an Add section is rejected: a blank line of the new file must be
      // written as a lone "+".
      if (line.empty() || line.front() != '+') return std::unexpected(invalid("invalid add patch line"));
      content.append(line.substr(1));
      content.push_back('\n');
      ++next_;
    }
    // An Add section with no lines produces a file holding a single newline, not an empty file.
    if (content.empty()) content.push_back('\n');
    action.content = std::move(content);
    return {};
  }

  ToolResult<void> read_update(PatchAction& action) {
    // A move line is recognised only directly after the Update header.
    if (next_ < lines_.size() && lines_[next_].starts_with(kMovePrefix)) {
      action.move_to = files::resolve(working_directory_, lines_[next_].substr(kMovePrefix.size()));
      ++next_;
    }
    std::vector<PatchHunk>& hunks = action.hunks;
    while (next_ < lines_.size()) {
      std::string_view line = lines_[next_];
      // This test comes before the generic "*** " test because the marker shares that prefix. The
      // marker sets the flag on the latest hunk and does not end the section.
      if (line == kEndOfFile) {
        if (hunks.empty()) {
          return std::unexpected(invalid("invalid update patch: End of File without a hunk"));
        }
        hunks.back().end_of_file = true;
      } else if (line.starts_with(kSectionPrefix)) {
        break;
      } else if (line.starts_with("@@")) {
        // A new "@@" is refused while the previous hunk has no lines, so every hunk has at least
        // one line.
        if (!hunks.empty() && hunks.back().lines.empty()) {
          return std::unexpected(invalid("invalid empty patch hunk"));
        }
        PatchHunk hunk;
        std::string_view context = utf8::trim(line.substr(2));
        if (!context.empty()) hunk.context = std::string(context);
        hunks.push_back(std::move(hunk));
      } else if (!line.empty() && (line.front() == ' ' || line.front() == '+' || line.front() == '-')) {
        if (hunks.empty()) return std::unexpected(invalid("invalid update patch: expected hunk"));
        hunks.back().lines.emplace_back(line);
      } else {
        return std::unexpected(invalid("invalid update patch line: " + std::string(line)));
      }
      ++next_;
    }
    // An Update with a move and no hunks is accepted, so a section can be a pure rename.
    if (hunks.empty() && !action.move_to) {
      return std::unexpected(invalid("invalid update patch: expected hunk"));
    }
    // This repeats the empty-hunk check for the last hunk, which no later "@@" would catch.
    if (!hunks.empty() && hunks.back().lines.empty()) {
      return std::unexpected(invalid("invalid empty patch hunk"));
    }
    return {};
  }

  // These view the caller's lines, which must outlive the reader.
  std::span<const std::string_view> lines_;
  std::string_view working_directory_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<SectionHeader> section_header(std::string_view line) {
  static constexpr std::pair<std::string_view, SectionKind> kHeaders[] = {
      {"*** Add File: ", SectionKind::Add},
      {"*** Delete File: ", SectionKind::Delete},
      {"*** Update File: ", SectionKind::Update},
  };
  for (const auto& [prefix, kind] : kHeaders) {
    // The length test requires a nonempty path. The path is kept verbatim, so trailing spaces
    // become part of it, and "*** Add File: " alone gives nullopt.
    if (line.starts_with(prefix) && line.size() > prefix.size()) {
      return SectionHeader{kind, line.substr(prefix.size())};
    }
  }
  return std::nullopt;
}

ToolResult<std::vector<PatchAction>> parse(std::string_view patch_text,
                                           std::string_view working_directory) {
  // The tool receives JSON text, so this only guards direct callers: the
  // whitespace helpers below require valid UTF-8.
  std::string repaired;
  // `repaired` lives in this scope, so `patch_text` can view it safely until the copy made by
  // replace_crlf.
  if (!utf8::is_valid(patch_text)) {
    repaired = utf8::decode_lossy(patch_text);
    patch_text = repaired;
  }
  const std::string text = replace_crlf(patch_text);
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && utf8::trim(lines.back()).empty()) lines.pop_back();

  // The markers are compared exactly, so a marker with trailing spaces or a leading blank line
  // fails. Only whitespace-only lines after the end marker were dropped above.
  if (lines.size() < 2 || lines.front() != kBeginMarker || lines.back() != kEndMarker) {
    return std::unexpected(invalid("invalid patch: expected Begin Patch and End Patch markers"));
  }
  // The body excludes both markers and may be empty, which read_all turns into no actions.
  std::span<const std::string_view> body(lines.data() + 1, lines.size() - 2);

  auto actions = SectionReader(body, working_directory).read_all();
  if (!actions) return actions;
  if (actions->empty()) return std::unexpected(invalid("invalid empty patch"));

  // The set holds views into the actions' strings, which stay in place because the vector is not
  // modified in this loop. Only resolved section paths are compared; move destinations are not
  // included.
  std::set<std::string_view> seen;
  for (const PatchAction& action : *actions) {
    if (!seen.insert(action.resolved_path).second) {
      return std::unexpected(invalid("invalid patch: file occurs more than once"));
    }
  }
  return actions;
}

}  // namespace computer::tools::patch
