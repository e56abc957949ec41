/*
 * Tests the patch tool in four layers: the grammar that turns a patch into actions, the line
 * matcher and its normalisation, the split and render of file text, and planning and applying
 * against real files in temporary directories. Planning works through the whole patch against a
 * base directory before anything is written, and yields steps that each apply one change and
 * report it. The helpers below wrap bodies in the marker lines, drive plan then apply in order,
 * and read planning errors back. The matcher is checked against a plain reference matcher over a
 * seeded stream of random cases.
 */
#include "tools/patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/patch/file_text.h"
#include "utf8.h"

namespace computer::tools::patch {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The body must end with its own line feed, because the end marker is appended directly:
// wrap("x\n") gives "*** Begin Patch\nx\n*** End Patch\n", and the parser rejects anything that is
// not exactly these marker lines.
std::string wrap(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch\n"; }

// lstat does not follow links, so a symbolic link counts as present even when its target is
// missing, and a moved or deleted link is seen as the link itself.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Plans and applies every step, as the tool does; fails the test on any error.
std::vector<PatchChange> apply_patch(const std::string& patch, const std::string& dir) {
  // Every step is computed before any of them writes. The loop stops at the first step that fails
  // to apply, so the returned changes list only the steps that were applied, in plan order.
  auto steps = plan(patch, dir);
  EXPECT_TRUE(steps.has_value()) << (steps ? "" : steps.error().message);
  std::vector<PatchChange> changes;
  if (!steps) return changes;
  for (const PatchStep& step : *steps) {
    auto applied = step.apply();
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message());
    if (!applied) break;
    changes.push_back(step.change());
  }
  return changes;
}

// When planning succeeds by mistake, this returns a marker naming the step count instead of
// reading error() of a success, so the comparison with the expected message still fails with a
// readable value.
std::string plan_error(const std::string& patch, const std::string& dir) {
  auto steps = plan(patch, dir);
  if (steps) return "<planned " + std::to_string(steps->size()) + " steps>";
  // Grammar and matching failures are expected to carry this code. File-system failures carry
  // their own codes and are checked through plan directly further down.
  EXPECT_EQ(steps.error().code, "execution_failed");
  return steps.error().message;
}

// ---- Grammar ---------------------------------------------------------------

TEST(PatchParse, EveryGrammarErrorHasItsMessage) {
  struct Case {
    std::string patch;
    std::string message;
  };
  // This one message covers every marker problem in the first cases: a blank line before Begin, a
  // space after it, an indented End, or no End at all.
  const std::string markers = "invalid patch: expected Begin Patch and End Patch markers";
  // Some messages show how the parser reads a body. A Delete section takes no body, so its "+x" is
  // reported as a header. A blank line inside an Add body is an invalid add line. A Move to that
  // comes after hunks is read as a stray header. Duplicates are found on resolved paths, so
  // "./d/../a" is the same file as "a".
  const Case cases[] = {
      {"", markers},
      {"*** Begin Patch\n", markers},
      {"\n*** Begin Patch\n*** Add File: a\n+x\n*** End Patch\n", markers},
      {"*** Begin Patch \n*** Add File: a\n+x\n*** End Patch\n", markers},
      {"*** Begin Patch\n*** Add File: a\n+x\n *** End Patch\n", markers},
      {"*** Begin Patch\n*** Add File: a\n+x\n", markers},
      {wrap(""), "invalid empty patch"},
      {wrap("\n\n"), "invalid empty patch"},
      {wrap("hello\n"), "invalid patch header: hello"},
      {wrap("*** Add File: \n+x\n"), "invalid patch header: *** Add File: "},
      {wrap(" *** Add File: a\n+x\n"), "invalid patch header:  *** Add File: a"},
      {wrap("*** Delete File: a\n+x\n"), "invalid patch header: +x"},
      {wrap("*** Add File: a\n+x\n*** End of File\n"), "invalid patch header: *** End of File"},
      {wrap("*** Add File: a\nx\n"), "invalid add patch line"},
      {wrap("*** Add File: a\n+x\n\n*** Delete File: b\n"), "invalid add patch line"},
      {wrap("*** Add File: a\n x\n"), "invalid add patch line"},
      {wrap("*** Update File: a\n*** End of File\n"),
       "invalid update patch: End of File without a hunk"},
      {wrap("*** Update File: a\n x\n"), "invalid update patch: expected hunk"},
      {wrap("*** Update File: a\n+x\n"), "invalid update patch: expected hunk"},
      {wrap("*** Update File: a\n"), "invalid update patch: expected hunk"},
      {wrap("*** Update File: a\n*** Delete File: b\n"), "invalid update patch: expected hunk"},
      {wrap("*** Update File: a\n@@\nfoo\n"), "invalid update patch line: foo"},
      {wrap("*** Update File: a\n@@\n x\n\n*** Delete File: b\n"), "invalid update patch line: "},
      {wrap("*** Update File: a\n@@\n x\n\t y\n"), "invalid update patch line: \t y"},
      {wrap("*** Update File: a\n@@\n@@\n x\n"), "invalid empty patch hunk"},
      {wrap("*** Update File: a\n@@ ctx\n"), "invalid empty patch hunk"},
      {wrap("*** Update File: a\n@@ ctx\n*** End of File\n"), "invalid empty patch hunk"},
      {wrap("*** Update File: a\n@@\n x\n*** Move to: b\n"), "invalid patch header: *** Move to: b"},
      {wrap("*** Update File: a\n@@\n x\n*** Delete File: a\n"),
       "invalid patch: file occurs more than once"},
      {wrap("*** Add File: a\n+x\n*** Add File: ./d/../a\n+y\n"),
       "invalid patch: file occurs more than once"},
  };
  // Each case must fail with exactly its message. The patch text is streamed with every failure so
  // that the failing case can be found.
  for (const Case& c : cases) {
    auto parsed = parse(c.patch, "/work");
    ASSERT_FALSE(parsed.has_value()) << c.patch;
    EXPECT_EQ(parsed.error().code, "execution_failed") << c.patch;
    EXPECT_EQ(parsed.error().message, c.message) << c.patch;
  }
}

TEST(PatchParse, ReadsSectionsHunksAndMoves) {
  // Blank lines before and between sections, and whitespace after the end marker, are all
  // tolerated. The hunk context is trimmed at both ends, including the wide trailing space. An Add
  // section with no body lines gets the content "\n".
  const std::string patch = wrap(
      "\n*** Add File: new/file.txt\n+one\n+\n+three\n"
      "*** Add File: empty.txt\n"
      "*** Delete File: gone.txt\n\n\n"
      "*** Update File: src/a.txt\n*** Move to: ../b.txt\n"
      "@@  fn main() \u3000\n a\n-b\n+c\n*** End of File\n@@\n+d\n") + "\n \t\n\n";
  auto parsed = parse(patch, "/work/dir");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 4u);
  const auto& actions = *parsed;

  EXPECT_EQ(actions[0].kind, PatchAction::Kind::Add);
  EXPECT_EQ(actions[0].display_path, "new/file.txt");
  EXPECT_EQ(actions[0].resolved_path, "/work/dir/new/file.txt");
  EXPECT_EQ(actions[0].content, "one\n\nthree\n");
  EXPECT_EQ(actions[1].content, "\n");
  EXPECT_EQ(actions[2].kind, PatchAction::Kind::Delete);
  EXPECT_EQ(actions[2].resolved_path, "/work/dir/gone.txt");

  const PatchAction& update = actions[3];
  EXPECT_EQ(update.kind, PatchAction::Kind::Update);
  // Move targets are resolved against the base directory and normalised, so "../b.txt" from
  // "/work/dir" becomes "/work/b.txt".
  EXPECT_EQ(update.move_to, "/work/b.txt");
  ASSERT_EQ(update.hunks.size(), 2u);
  EXPECT_EQ(update.hunks[0].context, "fn main()");
  // Hunk lines keep their leading marker: a space for context, '-' for removed lines and '+' for
  // added lines.
  EXPECT_EQ(update.hunks[0].lines, (std::vector<std::string>{" a", "-b", "+c"}));
  // "*** End of File" sets the flag on the hunk it follows. The next "@@" opens a hunk without the
  // flag and without context.
  EXPECT_TRUE(update.hunks[0].end_of_file);
  EXPECT_FALSE(update.hunks[1].context.has_value());
  EXPECT_FALSE(update.hunks[1].end_of_file);
}

// The CRLF form is built by putting '\r' before every '\n' of the LF patch, so both parses must
// give the same actions.
TEST(PatchParse, CrlfPatchParsesLikeLf) {
  const std::string lf = wrap("*** Update File: a\n@@ ctx\n x\n-y\n+z\n*** Add File: b\n+q\n");
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto from_lf = parse(lf, "/w");
  auto from_crlf = parse(crlf, "/w");
  ASSERT_TRUE(from_lf && from_crlf);
  ASSERT_EQ(from_crlf->size(), 2u);
  EXPECT_EQ((*from_crlf)[0].hunks[0].lines, (*from_lf)[0].hunks[0].lines);
  // The context keeps no trailing '\r' from the CRLF line.
  EXPECT_EQ((*from_crlf)[0].hunks[0].context, "ctx");
  EXPECT_EQ((*from_crlf)[1].content, "q\n");
}

TEST(PatchParse, SectionHeaders) {
  // The path is taken verbatim after the prefix, trailing spaces included.
  EXPECT_EQ(section_header("*** Add File: a b ")->path, "a b ");
  EXPECT_EQ(section_header("*** Add File: x")->kind, SectionKind::Add);
  EXPECT_EQ(section_header("*** Delete File: x")->kind, SectionKind::Delete);
  EXPECT_EQ(section_header("*** Update File: x")->kind, SectionKind::Update);
  // These are rejected: an empty path, a missing space after the colon, the wrong letter case, a
  // leading space, and the Move to and End of File lines, which are not section headers.
  for (std::string_view line : {"*** Add File: ", "*** Add File:x", "*** Move to: x", "*** add File: x",
                                " *** Add File: x", "*** End of File", ""}) {
    EXPECT_FALSE(section_header(line).has_value()) << line;
  }
}

// ---- Matching --------------------------------------------------------------

TEST(PatchMatch, NormalisePunctuation) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Whitespace vanishes at both ends. Dash variants become '-', curly single quotes become ',
  // curly double quotes become ", and several space characters become ' '. Some other space
  // characters and the zero-width one stay as they are, as do accented letters and emoji.
  const Case cases[] = {
      {"  \u2003a\u2014b\u2013c\u2212d\u2010\u2011\u2012\u2015 \t", "a-b-c-d----"},
      {"\u2018x\u2019 \u201Ay\u201B", "'x' 'y'"},
      {"\u201Cq\u201D\u201E\u201F", "\"q\"\"\""},
      {"a\u00A0b\u2002c\u200Ad\u202Fe\u205Ff\u3000g", "a b c d e f g"},
      {"a\u2000b\u2001c\u200Bd", "a\u2000b\u2001c\u200Bd"},
      {"caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
      {"\u3000", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise_punctuation(c.input), c.expected) << c.input;
}

// The passes are tried in order over the whole file: exact, trailing whitespace trimmed, both ends
// trimmed, then punctuation normalised. A stricter pass that matches anywhere wins over a looser
// match at an earlier position.
TEST(PatchMatch, SeekSequencePrefersStricterPassesOverEarlierPositions) {
  const std::vector<std::string_view> lines = {
      "a",       "b  ",          "  c",          "x \u2014 y",  // 0-3
      "b",       "c",            "x - y",        "end",         // 4-7
  };
  using P = std::vector<std::string_view>;
  // Exact at 4 wins over the trailing-space match at 1.
  EXPECT_EQ(seek_sequence(lines, P{"b"}, 0, false), 4u);
  // Exact at 6 wins over the punctuation match at 3.
  EXPECT_EQ(seek_sequence(lines, P{"x - y"}, 0, false), 6u);
  // Starting at 7 skips the exact match at 6, and the punctuation match at 3 lies before the
  // start, so nothing is found.
  EXPECT_EQ(seek_sequence(lines, P{"x - y"}, 7, false), std::nullopt);
  // Lenient passes apply when nothing exact exists.
  EXPECT_EQ(seek_sequence(lines, P{"b", "c"}, 0, false), 4u);
  EXPECT_EQ(seek_sequence(lines, P{"b ", "  c "}, 0, false), 1u);  // trailing whitespace
  EXPECT_EQ(seek_sequence(lines, P{"b", "  c  "}, 0, false), 1u); // surrounding whitespace
  EXPECT_EQ(seek_sequence(lines, P{"x \u2013 y", "b"}, 0, false), 3u);  // dashes
  EXPECT_EQ(seek_sequence(lines, P{"nothing"}, 0, false), std::nullopt);
  // End of file: only the last position.
  EXPECT_EQ(seek_sequence(lines, P{"end"}, 0, true), 7u);
  EXPECT_EQ(seek_sequence(lines, P{"b"}, 0, true), std::nullopt);
  // The start still bounds end-of-file mode: 8 is past the one candidate, 7.
  EXPECT_EQ(seek_sequence(lines, P{"end"}, 8, true), std::nullopt);
  // Empty pattern, pattern longer than the file, start past the end.
  EXPECT_EQ(seek_sequence(lines, P{}, 5, false), 5u);
  EXPECT_EQ(seek_sequence(P{"a"}, P{"a", "a"}, 0, false), std::nullopt);
  EXPECT_EQ(seek_sequence(lines, P{"a"}, 100, false), std::nullopt);
}

// The matcher as plainly as it can be written: every pass retries the whole
// pattern at every start position.
struct PlainMatch {
  // Empty when no pass matched.
  std::optional<std::size_t> at;
  // Used only to count which pass decided each random case.
  int pass = -1;  // 0 to 3, -1 when not found
};
// Tries each form in turn, and for each one every start position from start up to the last place
// the pattern fits. For example, 8 lines and a 2-line pattern give a last position of 6. In
// end-of-file mode only that last position is tried, but a start past it still returns not found.
PlainMatch plain_seek(const std::vector<std::string_view>& lines,
                      const std::vector<std::string_view>& pattern, std::size_t start,
                      bool end_of_file) {
  if (pattern.empty()) return {start, 0};
  if (pattern.size() > lines.size()) return {};
  const std::size_t last = lines.size() - pattern.size();
  if (start > last) return {};
  using Form = std::string (*)(std::string_view);
  // Pass 3 uses normalise_punctuation, which also trims. Each pass applies the same form to the
  // file line and the pattern line before comparing them.
  const Form forms[] = {
      [](std::string_view s) { return std::string(s); },
      [](std::string_view s) { return std::string(utf8::trim_end(s)); },
      [](std::string_view s) { return std::string(utf8::trim(s)); },
      [](std::string_view s) { return normalise_punctuation(s); },
  };
  for (int pass = 0; pass < 4; ++pass) {
    for (std::size_t at = end_of_file ? last : start; at <= last; ++at) {
      std::size_t k = 0;
      while (k < pattern.size() && forms[pass](lines[at + k]) == forms[pass](pattern[k])) ++k;
      if (k == pattern.size()) return {at, pass};
    }
  }
  return {};
}

// Quotes every line so that trailing and invisible whitespace can be seen in a failure message.
std::string describe(const std::vector<std::string_view>& lines) {
  std::string out = "[";
  for (std::string_view line : lines) out += "\"" + std::string(line) + "\" ";
  return out + "]";
}

// Random files and patterns over lines that differ only in what one pass or
// another forgives, so that every pass decides some cases, with repeats and
// near-repeats that make partial matches fail late.
TEST(PatchMatch, SeekSequenceAgreesWithPlainMatchingOnRandomCases) {
  // Lines within a group differ only in whitespace, quotes or dashes, so which pass, if any,
  // equates two of them depends on the variants chosen. The last group holds blank lines.
  const std::vector<std::vector<std::string>> groups = {
      {"a", "a ", "a\t", " a", "  a ", "\u3000a", "a\u00A0"},
      {"b", "b ", " b"},
      {"x-y", "x\u2013y", " x\u2014y", "x\u2212y ", "x\u2000y", "x y", "x\u00A0y"},
      {"'q'", "\u2018q\u2019", "\"q\"", "\u201Cq\u201D "},
      {"", " ", "\u2003", "\t"},
  };
  // The fixed seed makes all 100,000 rounds repeat exactly, so a reported case can be reproduced.
  std::mt19937 random(19);
  // Uniform over 0 to n - 1. Every caller passes a positive n: file lengths are checked for being
  // non-empty first, and the stretch length is at least 1 because from lies inside the file.
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int found_by_pass[4] = {};
  int not_found = 0;
  for (int round = 0; round < 100'000; ++round) {
    // Two or three groups per case, so that lines repeat.
    std::vector<std::size_t> allowed = {below(groups.size()), below(groups.size())};
    if (below(2) == 0) allowed.push_back(below(groups.size()));
    // Picks one of the allowed groups and then one of its variants. The group is returned through
    // the reference so that a stretch can later swap in a sibling variant.
    auto any_line = [&](std::size_t& group) -> std::string_view {
      group = allowed[below(allowed.size())];
      return groups[group][below(groups[group].size())];
    };

    std::vector<std::string_view> lines;
    std::vector<std::size_t> line_groups;
    // n is drawn once, from 0 to 24, so empty files are generated too.
    for (std::size_t n = below(25); lines.size() < n;) {
      std::size_t group = 0;
      lines.push_back(any_line(group));
      line_groups.push_back(group);
    }
    std::vector<std::string_view> pattern;
    // Two times in three, if the file has lines, the pattern is a stretch of the file in which
    // each line is swapped for a random variant of its group with chance one third. Otherwise it
    // is 0 to 4 random lines, which may be empty.
    if (!lines.empty() && below(3) != 0) {
      // A stretch of the file, some lines swapped for another variant.
      std::size_t from = below(lines.size());
      // The stretch never runs past the end: with 10 lines and from = 8, the length is 1 or 2.
      std::size_t length = 1 + below(std::min<std::size_t>(6, lines.size() - from));
      for (std::size_t i = from; i < from + length; ++i) {
        const auto& variants = groups[line_groups[i]];
        const bool swap = below(3) == 0;
        pattern.push_back(swap ? std::string_view(variants[below(variants.size())]) : lines[i]);
      }
    } else {
      std::size_t group = 0;
      for (std::size_t n = below(5); pattern.size() < n;) pattern.push_back(any_line(group));
    }
    // Start can reach lines.size() + 1, so two values past the last line exercise the out-of-range
    // path.
    const std::size_t start = below(lines.size() + 2);
    const bool end_of_file = below(4) == 0;

    const PlainMatch expected = plain_seek(lines, pattern, start, end_of_file);
    // Only the position is compared. The pass number comes from the reference matcher alone.
    ASSERT_EQ(seek_sequence(lines, pattern, start, end_of_file), expected.at)
        << "lines " << describe(lines) << "\npattern " << describe(pattern) << "\nstart " << start
        << (end_of_file ? ", end of file" : "");
    if (expected.at) {
      ++found_by_pass[expected.pass];
    } else {
      ++not_found;
    }
  }
  // The cases reach every pass and the failure path.
  for (int pass = 0; pass < 4; ++pass) EXPECT_GT(found_by_pass[pass], 100) << "pass " << pass;
  EXPECT_GT(not_found, 100);
}

// Bytes that start no valid UTF-8 sequence are read as U+FFFD when lines are
// compared character by character, so the last pass takes any two of them,
// and a real U+FFFD, as equal.
TEST(PatchMatch, InvalidBytesCompareAsReplacementCharacters) {
  using P = std::vector<std::string_view>;
  // Both invalid bytes read as the replacement character, so they compare equal.
  EXPECT_EQ(seek_sequence(P{"a\xFF"}, P{"a\xFE"}, 0, false), 0u);
  // The leading space is trimmed, the real U+FFFD equals the decoded \xFF, and the two lone lead
  // bytes both decode to U+FFFD.
  EXPECT_EQ(seek_sequence(P{"a\xFF", "\xC3"}, P{" a\uFFFD", "\xE2"}, 0, false), 0u);
  // A literal '?' is not the replacement character, so this does not match.
  EXPECT_EQ(seek_sequence(P{"a\xFF"}, P{"a?"}, 0, false), std::nullopt);
}

TEST(PatchMatch, FileTextSplitsAndRenders) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
    bool crlf;
    bool trailing_newline;
  };
  // Empty text has no lines yet counts as ending in a newline. crlf is set as soon as one "\r\n"
  // appears, even in mixed text. A lone '\r' stays inside its line, including a final "b\r" with
  // no line feed.
  const Case cases[] = {
      {"", {}, false, true},
      {"\n", {""}, false, true},
      {"a\nb", {"a", "b"}, false, false},
      {"a\r\nb\r\n", {"a", "b"}, true, true},
      {"a\nb\r\n", {"a", "b"}, true, true},
      {"a\r\nb\r", {"a", "b\r"}, true, false},
      {"a\rb\n", {"a\rb"}, false, true},
  };
  for (const Case& c : cases) {
    FileText file = split_file_text(c.text);
    EXPECT_EQ(file.lines, c.lines) << c.text;
    EXPECT_EQ(file.crlf, c.crlf) << c.text;
    EXPECT_EQ(file.trailing_newline, c.trailing_newline) << c.text;
  }
  FileText file = split_file_text("1\n2\n3\n");
  // Each edit gives a start line in the original, a count of lines to remove and the new lines.
  // Here, "top" goes before "1", line "2" is replaced by two lines, and "end" is inserted at 3,
  // which is past the last line, so it is appended.
  const std::vector<Replacement> edits = {{0, 0, {"top"}}, {1, 1, {"two", "2b"}}, {3, 0, {"end"}}};
  EXPECT_EQ(render_file_text(file, edits), "top\n1\ntwo\n2b\n3\nend\n");
}

// ---- Planning and applying real files --------------------------------------

TEST(PatchApply, AddDeleteAndUpdateReportTheirChanges) {
  TempDir dir;
  write_file(dir / "edit.txt", "one\ntwo\nthree\n");
  write_file(dir / "old.txt", "bye\n");
  // The report is grouped as A, M, D whatever the section order in the patch. The Add creates the
  // missing sub/dir directories.
  auto changes = apply_patch(wrap("*** Delete File: old.txt\n"
                                  "*** Update File: edit.txt\n@@\n one\n-two\n+2\n"
                                  "*** Add File: sub/dir/new.txt\n+hello\n+world\n"),
                             dir.path());
  EXPECT_FALSE(exists(dir / "old.txt"));
  EXPECT_EQ(read_file(dir / "edit.txt"), "one\n2\nthree\n");
  EXPECT_EQ(read_file(dir / "sub/dir/new.txt"), "hello\nworld\n");
  EXPECT_EQ(format_changes(changes, kSuccessHeader),
            "Success. Updated the following files:\nA sub/dir/new.txt\nM edit.txt\nD old.txt\n");
}

TEST(PatchApply, FormatChangesGroupsByKindInPlanOrder) {
  // Within each kind the plan order is kept: a1 before a2, m1 before m2, d1 before d2.
  const std::vector<PatchChange> changes = {{"d1", 'D'}, {"m1", 'M'}, {"a1", 'A'},
                                            {"m2", 'M'}, {"a2", 'A'}, {"d2", 'D'}};
  EXPECT_EQ(format_changes(changes, kPartialHeader),
            "Already applied before the failure:\nA a1\nA a2\nM m1\nM m2\nD d1\nD d2\n");
  // An empty list gives this fixed line instead of the header.
  EXPECT_EQ(format_changes({}, kSuccessHeader), "Success. No changes were needed.\n");
}

TEST(PatchApply, CrlfFileKeepsCrlfOnEveryLine) {
  TempDir dir;
  write_file(dir / "win.txt", "alpha\r\nbeta\r\ngamma\r\n");
  // The added lines get CRLF too, because the file as a whole is marked crlf.
  apply_patch(wrap("*** Update File: win.txt\n@@\n alpha\n-beta\n+BETA\n+inserted\n"), dir.path());
  EXPECT_EQ(read_file(dir / "win.txt"), "alpha\r\nBETA\r\ninserted\r\ngamma\r\n");
}

TEST(PatchApply, FileWithoutFinalNewlineStaysWithout) {
  TempDir dir;
  write_file(dir / "a.txt", "x\ny\nz");
  // Both the CRLF endings and the missing final newline survive the edit.
  write_file(dir / "b.txt", "p\r\nq");
  apply_patch(wrap("*** Update File: a.txt\n@@\n y\n-z\n+last\n"
                   "*** Update File: b.txt\n@@\n-p\n+P\n"),
              dir.path());
  EXPECT_EQ(read_file(dir / "a.txt"), "x\ny\nlast");
  EXPECT_EQ(read_file(dir / "b.txt"), "P\r\nq");
}

TEST(PatchApply, LenientMatchesTakeThePatchText) {
  TempDir dir;
  // The file uses curly quotes, trailing spaces, a long dash and tab indentation, while the patch
  // is plain ASCII.
  write_file(dir / "t.py", "def f():\n    say(\u201Cdon\u2019t\u201D)  \n    x = 1 \u2014 2\n\treturn x\n");
  apply_patch(wrap("*** Update File: t.py\n@@ def f():\n"
                   "-    say(\"don't\")\n+    say(\"do\")\n"   // quotes and trailing spaces
                   "-    x = 1 - 2\n+    x = 1 + 2\n"         // dash
                   "-  return x\n+    return -x\n"),           // indentation
              dir.path());
  EXPECT_EQ(read_file(dir / "t.py"), "def f():\n    say(\"do\")\n    x = 1 + 2\n    return -x\n");
}

TEST(PatchApply, PureAdditionsAppendOrFollowTheirContext) {
  TempDir dir;
  write_file(dir / "f.txt", "head\nmid\ntail\n");
  // A hunk with context and only '+' lines inserts after the context line. A bare "@@" with only
  // '+' lines appends at the end of the file.
  apply_patch(wrap("*** Update File: f.txt\n@@ mid\n+after mid\n@@\n+appended\n"), dir.path());
  EXPECT_EQ(read_file(dir / "f.txt"), "head\nmid\nafter mid\ntail\nappended\n");
  write_file(dir / "empty.txt", "");
  apply_patch(wrap("*** Update File: empty.txt\n@@\n+first\n"), dir.path());
  // An empty file counts as ending in a newline, so the appended line ends with one.
  EXPECT_EQ(read_file(dir / "empty.txt"), "first\n");
}

TEST(PatchApply, SameStartEditsTakeEffectInHunkOrder) {
  TempDir dir;
  // The insertion after "a" and the replacement of "b" start at the same line, so their order
  // decides the result.
  write_file(dir / "f.txt", "a\nb\nc\n");
  // An insertion after "a", then a replacement of the very next line "b".
  apply_patch(wrap("*** Update File: f.txt\n@@ a\n+inserted\n@@\n-b\n+B\n"), dir.path());
  EXPECT_EQ(read_file(dir / "f.txt"), "a\ninserted\nB\nc\n");
  // Two appends at the end of the file keep their order.
  apply_patch(wrap("*** Update File: f.txt\n@@\n+one\n@@\n+two\n"), dir.path());
  EXPECT_EQ(read_file(dir / "f.txt"), "a\ninserted\nB\nc\none\ntwo\n");
}

TEST(PatchApply, EndOfFileHunkMatchesOnlyAtTheEnd) {
  TempDir dir;
  write_file(dir / "f.txt", "x\nend\ny\nend\n");
  // "end" occurs twice; the end-of-file hunk may match only the last line.
  apply_patch(wrap("*** Update File: f.txt\n@@\n-end\n+END\n*** End of File\n"), dir.path());
  EXPECT_EQ(read_file(dir / "f.txt"), "x\nend\ny\nEND\n");
  write_file(dir / "g.txt", "end\nlast\n");
  // In g.txt, "end" is not the last line, so matching fails. The message lists the hunk's old
  // lines joined by line feeds.
  EXPECT_EQ(plan_error(wrap("*** Update File: g.txt\n@@\n-end\n+E\n*** End of File\n"), dir.path()),
            "failed to find expected lines in g.txt:\nend");
}

// A hunk that agrees with the file at nearly every start position for nearly
// its whole length, as a hostile caller would send it: planning stays fast
// (patch_bench measures it) and answers as for a short hunk.
TEST(PatchApply, LongRepetitiveHunksFailOrMatchAsShortOnes) {
  // The file is 64,000 "a" lines, and the hunk is 32,000 "a" lines followed by "b". Every one of
  // the 32,000 start positions agrees for 32,000 lines before failing at "b", so retrying each
  // position from scratch, as plain_seek does, would compare about a billion lines per pass.
  TempDir dir;
  std::string file_a;
  std::string hunk;
  std::string old_lines;
  for (int i = 0; i < 64'000; ++i) file_a += "a\n";
  for (int i = 0; i < 32'000; ++i) {
    hunk += "-a\n";
    old_lines += "a\n";
  }
  write_file(dir / "f.txt", file_a);
  EXPECT_EQ(plan_error(wrap("*** Update File: f.txt\n@@\n" + hunk + "-b\n"), dir.path()),
            "failed to find expected lines in f.txt:\n" + old_lines + "b");
  // A failed plan leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(dir / "f.txt"), file_a);

  // The one place where it does match is the very end.
  write_file(dir / "g.txt", file_a + "b\n");
  apply_patch(wrap("*** Update File: g.txt\n@@\n" + hunk + "-b\n+c\n"), dir.path());
  EXPECT_EQ(read_file(dir / "g.txt"), old_lines + "c\n");
}

TEST(PatchApply, TrailingBlankOldLineIsDroppedWhenItDoesNotMatch) {
  TempDir dir;
  write_file(dir / "f.txt", "a\nb");
  // The old lines are "a", "b" and "", but the file has only "a" and "b", so the trailing blank is
  // dropped and the match retried. The missing final newline is kept.
  apply_patch(wrap("*** Update File: f.txt\n@@\n a\n-b\n+c\n \n"), dir.path());
  EXPECT_EQ(read_file(dir / "f.txt"), "a\nc");
}

TEST(PatchApply, MovesWithAndWithoutEdits) {
  TempDir dir;
  write_file(dir / "a.txt", "same\n");
  write_file(dir / "b.txt", "1\n2\n");
  // A move is reported as M under its source path. Missing directories of the destination are
  // created, and the sources are gone afterwards.
  auto changes = apply_patch(wrap("*** Update File: a.txt\n*** Move to: deep/er/a2.txt\n"
                                  "*** Update File: b.txt\n*** Move to: b2.txt\n@@\n-2\n+two\n"),
                             dir.path());
  EXPECT_FALSE(exists(dir / "a.txt"));
  EXPECT_FALSE(exists(dir / "b.txt"));
  EXPECT_EQ(read_file(dir / "deep/er/a2.txt"), "same\n");
  EXPECT_EQ(read_file(dir / "b2.txt"), "1\ntwo\n");
  EXPECT_EQ(format_changes(changes, kSuccessHeader),
            "Success. Updated the following files:\nM a.txt\nM b.txt\n");
}

TEST(PatchApply, MoveOntoItselfOrALinkToItKeepsTheFile) {
  TempDir dir;
  write_file(dir / "a.txt", "v1\n");
  ASSERT_EQ(::symlink("a.txt", (dir / "link").c_str()), 0);
  // "./a.txt" and the link both name the file itself, so the move writes the new content in place
  // and does not remove the file.
  apply_patch(wrap("*** Update File: a.txt\n*** Move to: ./a.txt\n@@\n-v1\n+v2\n"), dir.path());
  EXPECT_EQ(read_file(dir / "a.txt"), "v2\n");
  apply_patch(wrap("*** Update File: a.txt\n*** Move to: link\n@@\n-v2\n+v3\n"), dir.path());
  EXPECT_EQ(read_file(dir / "a.txt"), "v3\n");
}

TEST(PatchApply, UnchangedUpdateYieldsNoStep) {
  TempDir dir;
  write_file(dir / "f.txt", "keep\n");
  // Replacing a line with the same text yields no step at all.
  auto steps = plan(wrap("*** Update File: f.txt\n@@\n-keep\n+keep\n"), dir.path());
  ASSERT_TRUE(steps.has_value());
  EXPECT_TRUE(steps->empty());
  EXPECT_EQ(format_changes({}, kSuccessHeader), "Success. No changes were needed.\n");
}

TEST(PatchApply, InvalidUtf8OutsideTheHunkIsKeptByteForByte) {
  TempDir dir;
  // The file is not valid UTF-8. Only the hunk's lines are rewritten; the lines outside it keep
  // their original bytes.
  write_file(dir / "latin1.txt", "caf\xE9\nold\nna\xEFve\n");
  apply_patch(wrap("*** Update File: latin1.txt\n@@\n-old\n+new\n"), dir.path());
  EXPECT_EQ(read_file(dir / "latin1.txt"), "caf\xE9\nnew\nna\xEFve\n");
  // The replacement character of the decoded text matches in a hunk.
  apply_patch(wrap("*** Update File: latin1.txt\n@@\n-caf\uFFFD\n+caf\u00E9\n"), dir.path());
  EXPECT_EQ(read_file(dir / "latin1.txt"), "caf\u00E9\nnew\nna\xEFve\n");
}

TEST(PatchApply, PlanningErrorsLeaveEveryFileUntouched) {
  TempDir dir;
  write_file(dir / "a.txt", "a\n");
  write_file(dir / "b.txt", "b\n");
  ::mkdir((dir / "sub").c_str(), 0700);
  struct Case {
    std::string body;
    std::string message;
  };
  // A trailing blank old line that does not match is dropped, so only "x" is listed. An existing
  // directory blocks an Add. Paths are compared after resolution, so "./b.txt" duplicates "b.txt".
  const Case cases[] = {
      {"*** Update File: b.txt\n@@ nowhere\n-b\n+B\n", "failed to find context 'nowhere' in b.txt"},
      {"*** Update File: b.txt\n@@\n-x\n-y\n+B\n", "failed to find expected lines in b.txt:\nx\ny"},
      {"*** Update File: b.txt\n@@\n-x\n \n+B\n", "failed to find expected lines in b.txt:\nx"},
      {"*** Add File: sub\n+x\n", "add target already exists: " + dir.path() + "/sub"},
      {"*** Delete File: b.txt\n*** Update File: ./b.txt\n@@\n-b\n+B\n",
       "invalid patch: file occurs more than once"},
  };
  for (const Case& c : cases) {
    // Two valid actions precede each failing section. Because the whole plan fails before anything
    // is written, a.txt and b.txt keep their content and new.txt is never created.
    EXPECT_EQ(plan_error(wrap("*** Update File: a.txt\n@@\n-a\n+A\n*** Add File: new.txt\n+n\n" +
                              c.body),
                         dir.path()),
              c.message);
    EXPECT_EQ(read_file(dir / "a.txt"), "a\n");
    EXPECT_EQ(read_file(dir / "b.txt"), "b\n");
    EXPECT_FALSE(exists(dir / "new.txt"));
  }
}

TEST(PatchApply, AddOntoADanglingLinkIsRefused) {
  TempDir dir;
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  // A dangling link counts as existing, so an Add refuses to write through it.
  EXPECT_EQ(plan_error(wrap("*** Add File: dangling\n+x\n"), dir.path()),
            "add target already exists: " + dir.path() + "/dangling");
}

TEST(PatchApply, FileSystemErrorsOfThePlanUseTheErrorTable) {
  TempDir dir;
  for (const std::string body : {"*** Delete File: missing.txt\n",
                                 "*** Update File: missing.txt\n@@\n+x\n"}) {
    auto steps = plan(wrap(body), dir.path());
    ASSERT_FALSE(steps.has_value());
    // File-system errors carry the errno name as their code and a message ending in the OS error
    // number.
    EXPECT_EQ(steps.error().code, "ENOENT");
    EXPECT_EQ(steps.error().message, "No such file or directory (os error 2)");
  }
}

TEST(PatchApply, ALaterFailingStepLeavesTheEarlierOnesApplied) {
  TempDir dir;
  write_file(dir / "f.txt", "1\n");
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0700), 0);
  // The move destination is a directory: planning succeeds, writing fails.
  auto steps = plan(wrap("*** Add File: first.txt\n+made\n"
                         "*** Update File: f.txt\n*** Move to: taken\n@@\n-1\n+2\n"),
                    dir.path());
  ASSERT_TRUE(steps.has_value()) << steps.error().message;
  ASSERT_EQ(steps->size(), 2u);

  std::vector<PatchChange> applied;
  ASSERT_TRUE((*steps)[0].apply().has_value());
  applied.push_back((*steps)[0].change());
  auto failed = (*steps)[1].apply();
  ASSERT_FALSE(failed.has_value());
  // The move destination is an existing directory. This passes planning and fails only at apply,
  // with IsADirectory.
  EXPECT_EQ(failed.error().kind(), ErrorKind::IsADirectory);

  EXPECT_EQ(format_changes(applied, kPartialHeader),
            "Already applied before the failure:\nA first.txt\n");
  EXPECT_EQ(read_file(dir / "first.txt"), "made\n");
  // The source is left untouched, and the partial report lists only the step that was applied.
  EXPECT_EQ(read_file(dir / "f.txt"), "1\n");  // the failed move removed nothing
}

TEST(PatchApply, DeletingADirectoryFailsAtApply) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  // Deleting a directory is accepted by planning, but apply refuses it and the directory remains.
  auto steps = plan(wrap("*** Delete File: d\n"), dir.path());
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_FALSE((*steps)[0].apply().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
}

TEST(PatchApply, UpdateWritesThroughASymbolicLink) {
  TempDir dir;
  write_file(dir / "target.txt", "a\n");
  ASSERT_EQ(::symlink("target.txt", (dir / "link.txt").c_str()), 0);
  // The target file receives the new content, and link.txt stays a symbolic link rather than being
  // replaced by a regular file.
  apply_patch(wrap("*** Update File: link.txt\n@@\n-a\n+b\n"), dir.path());
  EXPECT_EQ(read_file(dir / "target.txt"), "b\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
}

}  // namespace
}  // namespace computer::tools::patch
