// The patch engine behind computer.Directory.apply_patch.
//
// A patch is a line-oriented envelope ("*** Begin Patch" ... "*** End Patch")
// of Add, Delete and Update (optionally moving) file sections. `plan` parses
// it, locates every hunk in the current file contents and returns the steps
// to take; it reads files but writes nothing, so a bad patch or a hunk that
// does not match leaves every file untouched. The caller then applies the
// steps in order and reports the changes with `format_changes`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scope/beneath.h"
#include "sys_error.h"
#include "tools/error.h"

namespace computer::tools::patch {

// ---- Parsed patch ------------------------------------------------------

struct PatchHunk {
  // Each line still carries its first character: ' ', '+' or '-'.
  std::vector<std::string> lines;
  // The text after "@@", trimmed; absent when that text is empty.
  std::optional<std::string> context;
  // Set by "*** End of File": the old lines must match at the end of the file.
  bool end_of_file = false;
};

struct PatchAction {
  enum class Kind { Add, Delete, Update };

  Kind kind = Kind::Add;
  std::string resolved_path;  // files::resolve(working directory, display_path)
  std::string display_path;   // the path exactly as written after the header
  std::string content;        // Add: the new file's text
  std::vector<PatchHunk> hunks;              // Update
  std::optional<std::string> move_to;        // Update: resolved destination
};

enum class SectionKind { Add, Delete, Update };

struct SectionHeader {
  SectionKind kind;
  std::string_view path;  // nonempty, verbatim to the end of the line
};

// Recognises "*** Add File: <path>", "*** Delete File: <path>" and
// "*** Update File: <path>" with a nonempty path; anything else is nullopt.
std::optional<SectionHeader> section_header(std::string_view line);

// Parses the patch text (CR LF is read as LF). Relative paths are resolved
// against `working_directory`. Errors have code execution_failed and the
// exact grammar messages ("invalid patch: ...", "invalid empty patch", ...).
ToolResult<std::vector<PatchAction>> parse(std::string_view patch_text,
                                           std::string_view working_directory);

// ---- Matching ------------------------------------------------------------

// Finds `pattern` in `lines` at or after `start`: the first position where
// every line is equal, else (pass by pass) equal ignoring trailing
// whitespace, ignoring surrounding whitespace, and after
// normalise_punctuation. With `end_of_file` only the last possible position
// is tried. An empty pattern is found at `start`.
std::optional<std::size_t> seek_sequence(std::span<const std::string_view> lines,
                                         std::span<const std::string_view> pattern,
                                         std::size_t start, bool end_of_file);

// Trims Unicode whitespace and maps typographic dashes, quotes and spaces to
// their ASCII forms ('-', '\'', '"', ' ').
std::string normalise_punctuation(std::string_view text);

// ---- Plan and application ----------------------------------------------

struct PatchChange {
  std::string path;  // display path
  char kind;         // 'A' added, 'M' updated or moved, 'D' deleted
};

class PatchStep {
 public:
  enum class Kind { Add, Delete, Update };

  static PatchStep add(std::string resolved_path, std::string display_path, std::string content);
  static PatchStep remove(std::string resolved_path, std::string display_path);
  static PatchStep update(std::string resolved_path, std::string display_path,
                          std::string new_content, std::optional<std::string> move_to);

  Kind kind() const { return kind_; }
  const std::string& resolved_path() const { return resolved_path_; }
  const std::string& display_path() const { return display_path_; }
  // Add: the file's text; Update: the new text; Delete: empty.
  const std::string& content() const { return content_; }
  const std::optional<std::string>& move_to() const { return move_to_; }

  // 'A', 'M' or 'D'.
  char letter() const;
  // The change to report once this step has been applied.
  PatchChange change() const { return PatchChange{display_path_, letter()}; }

  // Performs the step:
  //   Add    - write the content, creating missing parent directories;
  //   Delete - remove the file (a directory gives the system's error);
  //   Update - replace the file's content (following symbolic links, no
  //            directories created), or, with a move, write the destination
  //            (creating parents) and then remove the source.
  // Content is written by files::write_whole_file, which replaces a file
  // atomically.
  // Under a scope every path is reached beneath its allowed folder
  // (scope/beneath.h).
  SysResult<void> apply(const scope::Scope& scope = scope::unconfined()) const;

 private:
  PatchStep() = default;

  Kind kind_ = Kind::Add;
  std::string resolved_path_;
  std::string display_path_;
  std::string content_;
  std::optional<std::string> move_to_;
};

// Parses the patch and matches every hunk against the current files; returns
// the steps in patch order. Writes nothing. Grammar and matching errors have
// code execution_failed; file-system errors are converted by ToolError::from.
// An Update that would leave its file unchanged (and does not move it)
// yields no step. Hunks are matched against the file decoded as UTF-8; lines
// no hunk touches keep their bytes, and a file with CR LF anywhere is
// written with CR LF throughout.
ToolResult<std::vector<PatchStep>> plan(std::string_view patch_text,
                                        std::string_view working_directory);
// The same for a patch already parsed.
// Under a scope the files are read beneath their allowed folders.
ToolResult<std::vector<PatchStep>> plan(std::vector<PatchAction> actions,
                                        const scope::Scope& scope = scope::unconfined());

// "<header>\n" then "<letter> <path>\n" per change, all A first, then M,
// then D (each group in the given order). With no change at all:
// "Success. No changes were needed.\n".
std::string format_changes(std::span<const PatchChange> changes, std::string_view header);

inline constexpr std::string_view kSuccessHeader = "Success. Updated the following files:";
inline constexpr std::string_view kPartialHeader = "Already applied before the failure:";

}  // namespace computer::tools::patch
