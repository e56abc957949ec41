/*
 * Tests the read_file, write_file and apply_patch tools, mostly through
 * file_execution::execute_file. That function takes a tool name, JSON arguments and a working
 * directory, and returns either an object holding one string value or a ToolError. read_file
 * returns small files byte for byte. Otherwise it returns a window of lines chosen by offset and
 * limit, capped at 2,000 lines and by a byte budget; over-long lines are cut at 2,000 UTF-16
 * units, and a notice gives the file's size, its line count and the next offset. The write and
 * patch tests check the reported text, what is left on disk, and the error codes and messages.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "support/unprivileged.h"
#include "tools/file_execution.h"

namespace computer::tools {

// Readable failure output for tool results.
void PrintTo(const ToolResult<std::string>& result, std::ostream* out) {
  // gtest uses this overload when an expectation on a ToolResult fails. A success shows its size
  // and at most its first 300 bytes.
  if (result) {
    *out << "text (" << result->size() << " bytes) \"" << result->substr(0, 300) << "\"";
  } else {
    *out << "error " << result.error().code << " \"" << result.error().message << "\"";
  }
}

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// This marker is appended after a line that was cut.
constexpr std::string_view kCutMarker = "...（单行超过 2000 字符，已截断）";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const std::string kHan = "\xE4\xB8\xAD";        // U+4E2D, one UTF-16 unit in three bytes

// This is the note that ends a read cut short: the file's size in bytes, its line count and the
// offset of the first line not shown. It starts with a newline, and its size depends only on how
// many digits these numbers have.
std::string notice(std::size_t bytes, std::size_t lines, std::size_t next) {
  return "\n（内容被截断，文件共 " + std::to_string(bytes) + " 字节、" + std::to_string(lines) +
         " 行；用 offset=" + std::to_string(next) + " 继续）";
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Lines first..last of "line <k>", joined with '\n'.
std::string numbered(std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t k = first; k <= last; ++k) {
    if (k > first) out += '\n';
    out += "line " + std::to_string(k);
  }
  return out;
}

class FileToolsTest : public ::testing::Test {
 protected:
  // Runs a tool through the argument reader; the text of {"value": text}.
  ToolResult<std::string> run(std::string_view tool, const json& args) {
    // A success must be an object whose only member is the string value, and that string is what
    // is returned.
    auto result = file_execution::execute_file(tool, args, dir_.path());
    if (!result) return std::unexpected(result.error());
    EXPECT_TRUE(result->is_object() && result->size() == 1 && (*result)["value"].is_string())
        << result->dump();
    return (*result)["value"].get<std::string>();
  }

  ToolResult<std::string> read(const std::string& name, json options = nullptr) {
    json args{{"path", name}};
    // A null options is left out of the arguments, so read(name) sends only the path.
    if (!options.is_null()) args["options"] = std::move(options);
    return run(file_execution::kReadFile, args);
  }

  // Writes `contents` to `name` in the directory and reads it back through the tool.
  ToolResult<std::string> read_text(const std::string& contents, json options = nullptr) {
    // Every call overwrites f.txt, so each case in a loop starts from its own contents.
    test_support::write_file(dir_ / "f.txt", contents);
    return read("f.txt", std::move(options));
  }

  ToolResult<std::string> patch(const std::string& text) {
    return run(file_execution::kApplyPatch, json{{"patch", text}});
  }

  // Each test gets its own TempDir, which serves as the working directory for every tool call.
  test_support::TempDir dir_;
};

// ---- read_file: small files, windows ------------------------------------------

TEST_F(FileToolsTest, SmallFileWithoutOptionsComesBackByteForByte) {
  const std::string long_line(5'000, 'x');
  // Without options a file this small comes back as it is: CR bytes, a missing final newline and
  // 5,000-character lines are all kept.
  const std::string cases[] = {
      numbered(1, 10) + "\n",
      numbered(1, 10),                                  // no final newline
      "a\r\nb\r\n",                                     // CR stays with its line
      long_line + "\n" + long_line + "\n" + numbered(3, 10),  // long lines not cut here
      "",
      "\n",
  };
  for (const std::string& contents : cases) EXPECT_EQ(read_text(contents), contents);
}

TEST_F(FileToolsTest, InvalidUtf8IsReplaced) {
  // The literal is split so that b is not taken into the hex escape. Each invalid sequence becomes
  // the same three replacement bytes.
  EXPECT_EQ(read_text("a\xFF" "b\n"), "a\xEF\xBF\xBD" "b\n");
  // With limit 1 only the first line is returned. Its truncated sequence becomes one replacement,
  // and its newline stays.
  EXPECT_EQ(read_text("\xE2\x82\n\xC0" "x", json{{"limit", 1}}), "\xEF\xBF\xBD\n");
}

TEST_F(FileToolsTest, WindowsOfATenLineFile) {
  struct Case {
    json options;
    std::string with_final_newline;
    std::string without_final_newline;
  };
  const Case cases[] = {
      {{{"limit", 3}}, numbered(1, 3) + "\n", numbered(1, 3) + "\n"},
      {{{"offset", 9}}, numbered(9, 10) + "\n", numbered(9, 10)},
      {{{"offset", 9}, {"limit", 5}}, numbered(9, 10) + "\n", numbered(9, 10)},
      {{{"offset", 10}, {"limit", 1}}, "line 10\n", "line 10"},
      {{{"offset", 4}, {"limit", 2}}, numbered(4, 5) + "\n", numbered(4, 5) + "\n"},
      {{{"limit", 10}}, numbered(1, 10) + "\n", numbered(1, 10)},
      {{{"limit", 2'000}}, numbered(1, 10) + "\n", numbered(1, 10)},
      {{{"limit", 99'999}}, numbered(1, 10) + "\n", numbered(1, 10)},
      {{{"offset", 1}}, numbered(1, 10) + "\n", numbered(1, 10)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(numbered(1, 10) + "\n", c.options), c.with_final_newline) << c.options;
    EXPECT_EQ(read_text(numbered(1, 10), c.options), c.without_final_newline) << c.options;
  }
}

TEST_F(FileToolsTest, CarriageReturnStaysInWindowedLines) {
  // Line endings are kept as bytes: the CR before each newline is part of the line.
  EXPECT_EQ(read_text("a\r\nb\r\nc\r\n", json{{"limit", 2}}), "a\r\nb\r\n");
  EXPECT_EQ(read_text("a\r\nb\r\nc\r\n", json{{"offset", 3}}), "c\r\n");
}

TEST_F(FileToolsTest, ThreeThousandLinesStopAtTwoThousandWithNotice) {
  const std::string contents = numbered(1, 3'000) + "\n";
  // Line k is "line " plus its digits plus a newline. That gives 3,000 × 6 = 18,000 bytes, plus
  // 10,893 digits over the numbers 1 to 3,000, for 28,893 in all.
  ASSERT_EQ(contents.size(), 28'893u);

  EXPECT_EQ(read_text(contents),
            numbered(1, 2'000) + "\n（内容被截断，文件共 28893 字节、3000 行；用 offset=2001 继续）");
  // A limit above the cap is not met, so the notice tells where to go on.
  EXPECT_EQ(read_text(contents, json{{"limit", 2'500}}),
            numbered(1, 2'000) + notice(28'893, 3'000, 2'001));
  EXPECT_EQ(read_text(contents, json{{"offset", 2'001}}), numbered(2'001, 3'000) + "\n");
  EXPECT_EQ(read_text(contents, json{{"offset", 500}}),
            numbered(500, 2'499) + notice(28'893, 3'000, 2'500));
  EXPECT_EQ(read_text(contents, json{{"offset", 2'500}, {"limit", 10}}),
            numbered(2'500, 2'509) + "\n");
  // A limit of exactly 2,000 is met, so no notice is added even though the file goes on.
  EXPECT_EQ(read_text(contents, json{{"limit", 2'000}}), numbered(1, 2'000) + "\n");
}

TEST_F(FileToolsTest, LargeFileStopsAtTheByteBudget) {
  // 5,243 lines of 199 characters: 1,048,600 bytes.
  std::vector<std::string> lines;
  std::string contents;
  for (std::size_t k = 1; k <= 5'243; ++k) {
    std::string number = std::to_string(k);
    lines.push_back(number + std::string(199 - number.size(), '.'));
    contents += lines.back() + "\n";
  }
  ASSERT_EQ(contents.size(), 1'048'600u);
  // Each line is 199 characters plus a newline, so 5,243 lines make 5,243 × 200 = 1,048,600 bytes.
  // The budget is what 262,143 bytes leave after the notice. The next offset has four digits in
  // every case here, so the notice's size stays the same.
  const std::size_t budget = 262'143 - notice(1'048'600, 5'243, 5'243).size();
  // n lines joined take 199n + (n − 1) = 200n − 1 bytes, which fits the budget when n ≤ (budget +
  // 1) / 200.
  const std::size_t fitting = (budget + 1) / 200;  // each line adds 199 bytes and a separator

  for (std::size_t offset : {std::size_t{1}, std::size_t{3'000}}) {
    auto text = read_text(contents, json{{"offset", offset}, {"limit", 2'000}});
    ASSERT_TRUE(text) << text.error().message;
    std::string expected;
    for (std::size_t k = offset; k < offset + fitting; ++k) {
      if (k > offset) expected += '\n';
      expected += lines[k - 1];
    }
    expected += notice(1'048'600, 5'243, offset + fitting);
    EXPECT_EQ(*text, expected) << "offset " << offset;
    // The whole answer, notice included, must stay within 262,144 bytes.
    EXPECT_LE(text->size(), 262'144u);
  }
  // Without options the file is still windowed: it is too large to return whole.
  auto whole = read_text(contents);
  ASSERT_TRUE(whole);
  // A read without options stops at the same line as offset 1, because the byte budget binds
  // before the 2,000-line cap.
  EXPECT_TRUE(whole->ends_with(notice(1'048'600, 5'243, fitting + 1)));
}

TEST_F(FileToolsTest, ByteBudgetBoundaryIsExact) {
  // 200 lines whose join is exactly the budget, then two short lines. The
  // notice has the same size for any six-digit byte count.
  const std::size_t budget = 262'143 - notice(100'000, 202, 202).size();
  std::vector<std::string> lines(200, std::string(1'310, 'a'));
  // Together, 199 lines of 1,310 bytes, 199 separators and this line add up to the budget exactly.
  lines.back().assign(budget - 199 - 199 * 1'310, 'b');  // under 2,000: not cut
  auto build = [&] {
    std::string contents;
    for (const std::string& line : lines) contents += line + "\n";
    return contents + "tail one\ntail two\n";
  };
  auto join = [&](std::size_t count) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) out += (k > 0 ? "\n" : "") + lines[k];
    return out;
  };

  std::string fits = build();
  EXPECT_EQ(read_text(fits, json{{"limit", 2'000}}), join(200) + notice(fits.size(), 202, 201));

  lines.front().push_back('a');  // one byte more: the 200th line no longer fits
  std::string over = build();
  // One byte over drops the 200th line. The next offset, 200, has the same three digits as 201, so
  // the budget is unchanged.
  EXPECT_EQ(read_text(over, json{{"limit", 2'000}}), join(199) + notice(over.size(), 202, 200));
}

// ---- read_file: long lines ----------------------------------------------------

TEST_F(FileToolsTest, LongLinesAreCutAtTwoThousandUtf16Units) {
  struct Case {
    std::string name;
    std::string line;
    std::string kept;  // empty: the line comes back whole
  };
  const std::string a1999(1'999, 'a');
  // Length is counted in UTF-16 units, not bytes: 2,000 Han characters are 6,000 bytes yet come
  // back whole. A surrogate pair that starts before unit 2,000 is kept whole, giving 2,001 units,
  // while one starting at unit 2,000 is dropped. A trailing CR counts as a unit, so 2,000 x
  // followed by a CR is cut and loses the CR.
  const Case cases[] = {
      {"ascii 2,500", std::string(2'500, 'x'), std::string(2'000, 'x')},
      {"ascii exactly 2,000", std::string(2'000, 'x'), ""},
      {"ascii 2,001", std::string(2'001, 'x'), std::string(2'000, 'x')},
      {"han 2,000 (6,000 bytes)", repeat(kHan, 2'000), ""},
      {"han 2,001", repeat(kHan, 2'001), repeat(kHan, 2'000)},
      // The pair starts at unit 1,999: kept whole, 2,001 units.
      {"pair across the limit", a1999 + kEmoji, a1999 + kEmoji},
      {"pair across the limit, more after", a1999 + kEmoji + "bcd", a1999 + kEmoji},
      // The pair starts at unit 2,000: dropped.
      {"pair after the limit", std::string(2'000, 'a') + kEmoji, std::string(2'000, 'a')},
      {"pairs only, 1,000", repeat(kEmoji, 1'000), ""},
      {"pairs only, 1,001", repeat(kEmoji, 1'001), repeat(kEmoji, 1'000)},
      {"carriage return counts", std::string(2'000, 'x') + "\r", std::string(2'000, 'x')},
  };
  for (const Case& c : cases) {
    std::string expected = c.kept.empty() ? c.line : c.kept + std::string(kCutMarker);
    EXPECT_EQ(read_text("first\n" + c.line + "\nlast\n", json{{"offset", 2}, {"limit", 1}}),
              expected + "\n")
        << c.name;
  }
}

TEST_F(FileToolsTest, LongLineOfALargeFileIsCutWithoutLimit) {
  // Over 2,000 lines, so even a read without options is windowed.
  std::string contents = numbered(1, 2'100) + "\n";
  contents.insert(0, std::string(2'500, 'z') + "\n");
  auto text = read_text(contents);
  ASSERT_TRUE(text);
  // Even with no options the over-long first line is cut, unlike in the small-file test.
  EXPECT_TRUE(text->starts_with(std::string(2'000, 'z') + std::string(kCutMarker) + "\nline 1\n"));
  EXPECT_TRUE(text->ends_with("line 1999" + notice(contents.size(), 2'101, 2'001)));
}

// ---- read_file: empty files and offsets ---------------------------------------

TEST_F(FileToolsTest, EmptyFilesAndOffsetsBeyondTheEnd) {
  struct Case {
    std::string contents;
    json options;
    ToolResult<std::string> expected;
  };
  auto out_of_range = [](std::string message) {
    return std::unexpected(ToolError::failed(std::move(message)));
  };
  // Offset 1 is valid even for a file with no lines, but any later offset must name an existing
  // line. A lone newline is one empty line and two newlines are two, and the largest uint64 offset
  // is reported exactly as given.
  const Case cases[] = {
      {"", {{"limit", 1}}, ""},
      {"", {{"offset", 1}, {"limit", 5}}, ""},
      {"", {{"offset", 2}}, out_of_range("offset 2 is out of range: the file has 0 lines")},
      {"\n", {{"limit", 1}}, "\n"},  // one empty line
      {"\n", {{"offset", 2}}, out_of_range("offset 2 is out of range: the file has 1 lines")},
      {"\n\n", {{"offset", 2}}, "\n"},
      {numbered(1, 10), {{"offset", 11}},
       out_of_range("offset 11 is out of range: the file has 10 lines")},
      {numbered(1, 10) + "\n", {{"offset", 11}, {"limit", 1}},
       out_of_range("offset 11 is out of range: the file has 10 lines")},
      {numbered(1, 10), {{"offset", 18446744073709551615ull}},
       out_of_range("offset 18446744073709551615 is out of range: the file has 10 lines")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(c.contents, c.options), c.expected) << c.contents << " " << c.options;
  }
}

// ---- arguments ----------------------------------------------------------------

TEST_F(FileToolsTest, ArgumentErrors) {
  test_support::write_file(dir_ / "f.txt", "text\n");
  struct Case {
    std::string_view tool;
    json args;
    std::string message;
  };
  const std::string_view read = file_execution::kReadFile;
  const std::string_view write = file_execution::kWriteFile;
  // Options are checked before the path, so a bad options value or offset is reported even when
  // path is missing. A tool name must match exactly, trailing space included.
  const Case cases[] = {
      {read, {{"path", "f.txt"}, {"options", 5}}, "read_file options must be an object"},
      {read, {{"path", "f.txt"}, {"options", json::array()}}, "read_file options must be an object"},
      {read, {{"options", "x"}}, "read_file options must be an object"},  // before the path
      {read, {{"path", "f.txt"}, {"options", {{"offset", 0}}}}, "offset must be an integer >= 1"},
      {read, {{"path", "f.txt"}, {"options", {{"offset", -1}}}}, "offset must be an integer >= 1"},
      {read, {{"path", "f.txt"}, {"options", {{"offset", 1.0}}}}, "offset must be an integer >= 1"},
      {read, {{"path", "f.txt"}, {"options", {{"offset", "2"}}}}, "offset must be an integer >= 1"},
      {read, {{"path", "f.txt"}, {"options", {{"offset", nullptr}}}},
       "offset must be an integer >= 1"},
      {read, {{"path", "f.txt"}, {"options", {{"limit", 0}}}}, "limit must be an integer >= 1"},
      {read, {{"path", "f.txt"}, {"options", {{"limit", 2.5}}}}, "limit must be an integer >= 1"},
      {read, {{"options", {{"offset", 0}}}}, "offset must be an integer >= 1"},  // before the path
      {read, {{"options", {{"offset", 2}}}}, "path must be a string"},
      {read, json::object(), "path must be a string"},
      {read, {{"path", 7}}, "path must be a string"},
      {read, nullptr, "path must be a string"},
      {write, {{"content", "x"}}, "path must be a string"},
      {write, json::object(), "path must be a string"},
      {write, {{"path", "g.txt"}}, "content must be a string"},
      {write, {{"path", "g.txt"}, {"content", nullptr}}, "content must be a string"},
      {file_execution::kApplyPatch, json::object(), "patch must be a string"},
      {file_execution::kApplyPatch, {{"patch", json::array()}}, "patch must be a string"},
      {"computer.Directory.agents_read", {{"path", "f.txt"}}, "not a file tool"},
      {"computer.Directory.read_file ", {{"path", "f.txt"}}, "not a file tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.tool, c.args), std::unexpected(ToolError::failed(c.message)))
        << c.tool << " " << c.args;
  }
  // None of the refused writes created g.txt.
  EXPECT_FALSE(fs::exists(dir_ / "g.txt"));
  // A direct caller passing offset 0 gets the same answer, not a wrapped index.
  EXPECT_EQ(FileTools::read_file_text("f.txt", dir_.path(), 0, std::nullopt),
            std::unexpected(ToolError::failed("offset must be an integer >= 1")));
}

TEST_F(FileToolsTest, NullOptionsAndEmptyOptionsReadTheWholeFile) {
  test_support::write_file(dir_ / "f.txt", "one\ntwo");
  // A null options and an empty object both mean no window: the file comes back as it is, with no
  // final newline added.
  EXPECT_EQ(run(file_execution::kReadFile, json{{"path", "f.txt"}, {"options", nullptr}}),
            "one\ntwo");
  EXPECT_EQ(run(file_execution::kReadFile, json{{"path", "f.txt"}, {"options", json::object()}}),
            "one\ntwo");
}

TEST_F(FileToolsTest, ResultIsAnObjectWithValue) {
  test_support::write_file(dir_ / "f.txt", "hi\n");
  auto result = file_execution::execute_file(file_execution::kReadFile, json{{"path", "f.txt"}},
                                             dir_.path());
  ASSERT_TRUE(result);
  // The serialized result holds exactly one member, value.
  EXPECT_EQ(result->dump(), R"({"value":"hi\n"})");
}

// ---- file system failures ------------------------------------------------------

TEST_F(FileToolsTest, ReadFailuresNameTheResolvedPath) {
  fs::create_directory(dir_ / "sub");
  test_support::write_file(dir_ / "file", "x");
  struct Case {
    std::string path;
    std::string code;
    std::string message;
  };
  // Messages name the path made absolute against the working directory, with .. resolved, whatever
  // form was passed in.
  const Case cases[] = {
      {"missing.txt", "ENOENT", "No such file or directory: " + dir_ / "missing.txt"},
      {"sub/../missing.txt", "ENOENT", "No such file or directory: " + dir_ / "missing.txt"},
      {dir_ / "gone", "ENOENT", "No such file or directory: " + dir_ / "gone"},
      {"sub", "EISDIR", "Is a directory: " + dir_ / "sub"},
      {"file/inner", "ENOTDIR", "Not a directory: " + dir_ / "file/inner"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.path), std::unexpected(ToolError{c.code, c.message})) << c.path;
  }
}

TEST_F(FileToolsTest, PathWithNulIsRefusedInsteadOfCut) {
  test_support::write_file(dir_ / "a", "secret");
  // The NUL is inside the std::string, so a path cut at it would name the existing file a. Neither
  // tool may read or overwrite that file, and the message shows the whole path.
  const std::string path("a\0b", 3);
  const std::string message = "file name contained an unexpected NUL byte: " + dir_ / path;
  EXPECT_EQ(read(path), std::unexpected(ToolError{"EINVAL", message}));
  EXPECT_EQ(run(file_execution::kWriteFile, json{{"path", path}, {"content", "x"}}),
            std::unexpected(ToolError{"EINVAL", message}));
  EXPECT_EQ(test_support::read_file(dir_ / "a"), "secret");
}

TEST_F(FileToolsTest, UnreadableFileIsPermissionDenied) {
  test_support::write_file(dir_ / "locked", "x");
  // The directory stays searchable, so only the file's mode 0 stands in the way. A process with
  // root's privileges would not be stopped by that mode.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
  const ToolResult<std::string> expected =
      std::unexpected(ToolError{"EACCES", "Permission denied: " + dir_ / "locked"});
  EXPECT_TRUE(test_support::holds_without_root([&] {
    return FileTools::read_file_text("locked", dir_.path(), std::nullopt, std::nullopt) == expected;
  }));
}

// ---- write_file ---------------------------------------------------------------

TEST_F(FileToolsTest, WriteReportsBytesAndTheUnresolvedPath) {
  struct Case {
    std::string path;
    std::string content;
    std::string report;
    std::string written_at;
  };
  // The report repeats the path exactly as given and uses the singular "byte" for a count of 1.
  // written_at is where the file must end up: missing directories are created, and ./x/.. is taken
  // out without making x.
  const Case cases[] = {
      {"one.txt", "x", "Success. Wrote 1 byte to one.txt.\n", "one.txt"},
      {"empty.txt", "", "Success. Wrote 0 bytes to empty.txt.\n", "empty.txt"},
      {"a/b/c/deep.txt", "deep\n", "Success. Wrote 5 bytes to a/b/c/deep.txt.\n",
       "a/b/c/deep.txt"},
      {"./x/../han.txt", kHan, "Success. Wrote 3 bytes to ./x/../han.txt.\n", "han.txt"},
      {dir_ / "abs/z.txt", "zz", "Success. Wrote 2 bytes to " + dir_ / "abs/z.txt" + ".\n",
       "abs/z.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(file_execution::kWriteFile, json{{"path", c.path}, {"content", c.content}}),
              c.report);
    EXPECT_EQ(test_support::read_file(dir_ / c.written_at), c.content) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));  // ".." is resolved without creating "x"
}

TEST_F(FileToolsTest, WriteTruncatesAndFollowsSymbolicLinks) {
  test_support::write_file(dir_ / "target.txt", "a much longer old content\n");
  fs::create_symlink("target.txt", dir_ / "link.txt");
  // Writing through a link replaces the target's longer content entirely and leaves the link as a
  // link.
  EXPECT_EQ(FileTools::write_file("link.txt", "new\n", dir_.path()),
            "Success. Wrote 4 bytes to link.txt.\n");
  EXPECT_EQ(test_support::read_file(dir_ / "target.txt"), "new\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
}

TEST_F(FileToolsTest, WriteFailuresNameTheResolvedPath) {
  fs::create_directory(dir_ / "sub");
  test_support::write_file(dir_ / "file", "keep");
  // Errors name the absolute path, and the ENOTDIR failure leaves the existing file unchanged.
  EXPECT_EQ(FileTools::write_file("sub", "x", dir_.path()),
            std::unexpected(ToolError{"EISDIR", "Is a directory: " + dir_ / "sub"}));
  EXPECT_EQ(FileTools::write_file("file/inner.txt", "x", dir_.path()),
            std::unexpected(ToolError{"ENOTDIR", "Not a directory: " + dir_ / "file/inner.txt"}));
  EXPECT_EQ(test_support::read_file(dir_ / "file"), "keep");
}

// ---- apply_patch ---------------------------------------------------------------

TEST_F(FileToolsTest, PatchReportsChangesGroupedByKind) {
  test_support::write_file(dir_ / "update.txt", "one\ntwo\nthree\n");
  test_support::write_file(dir_ / "delete.txt", "bye\n");
  // The patch deletes, updates and adds, in that order, and creates the directory for the new
  // file.
  auto report = patch(
      "*** Begin Patch\n"
      "*** Delete File: delete.txt\n"
      "*** Update File: update.txt\n"
      "@@\n"
      " one\n"
      "-two\n"
      "+2\n"
      "*** Add File: dir/new.txt\n"
      "+hello\n"
      "*** End Patch\n");
  // The report lists additions first, then modifications, then deletions, whatever order the patch
  // used.
  EXPECT_EQ(report,
            "Success. Updated the following files:\nA dir/new.txt\nM update.txt\nD delete.txt\n");
  EXPECT_EQ(test_support::read_file(dir_ / "update.txt"), "one\n2\nthree\n");
  EXPECT_EQ(test_support::read_file(dir_ / "dir/new.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(dir_ / "delete.txt"));
}

TEST_F(FileToolsTest, PatchWithoutEffectNeedsNoChanges) {
  test_support::write_file(dir_ / "same.txt", "one\ntwo\n");
  // An update whose context leaves the file as it was reports that no changes were needed.
  EXPECT_EQ(patch("*** Begin Patch\n*** Update File: same.txt\n@@\n one\n two\n*** End Patch"),
            "Success. No changes were needed.\n");
}

TEST_F(FileToolsTest, PatchThatDoesNotParseOrMatchTouchesNothing) {
  test_support::write_file(dir_ / "keep.txt", "one\n");
  // Without the Begin and End markers the whole patch is refused.
  EXPECT_EQ(patch("*** Add File: new.txt\n+x\n"),
            std::unexpected(
                ToolError::failed("invalid patch: expected Begin Patch and End Patch markers")));
  // The Add comes before an Update whose lines are not found, yet new.txt is not created: the
  // mismatch stops the patch before anything is written.
  EXPECT_EQ(patch("*** Begin Patch\n"
                  "*** Add File: new.txt\n+x\n"
                  "*** Update File: keep.txt\n@@\n-absent\n+y\n"
                  "*** End Patch"),
            std::unexpected(
                ToolError::failed("failed to find expected lines in keep.txt:\nabsent")));
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  EXPECT_EQ(test_support::read_file(dir_ / "keep.txt"), "one\n");
}

TEST_F(FileToolsTest, PatchStepFailureReportsWhatWasAlreadyApplied) {
  // The move's destination is a directory, so writing it fails after the Add.
  test_support::write_file(dir_ / "source.txt", "one\n");
  fs::create_directory(dir_ / "blocker");
  const std::string text =
      "*** Begin Patch\n"
      "*** Add File: added.txt\n+new\n"
      "*** Update File: source.txt\n*** Move to: blocker\n"
      "*** End Patch";
  // Steps run in order. The error keeps the system error's code and text and appends the steps
  // applied before it.
  EXPECT_EQ(patch(text),
            std::unexpected(ToolError{"EISDIR",
                                      "Is a directory (os error 21)\n"
                                      "Already applied before the failure:\nA added.txt\n"}));
  EXPECT_EQ(test_support::read_file(dir_ / "added.txt"), "new\n");  // not undone
  // The failed move leaves source.txt as it was.
  EXPECT_EQ(test_support::read_file(dir_ / "source.txt"), "one\n");
}

TEST_F(FileToolsTest, PatchFirstStepFailureIsThePlainSystemError) {
  test_support::write_file(dir_ / "source.txt", "one\n");
  fs::create_directory(dir_ / "blocker");
  // When the first step fails there is nothing to list, so the message is the system error alone,
  // and the Add after it never runs.
  EXPECT_EQ(patch("*** Begin Patch\n"
                  "*** Update File: source.txt\n*** Move to: blocker\n"
                  "*** Add File: never.txt\n+x\n"
                  "*** End Patch"),
            std::unexpected(ToolError{"EISDIR", "Is a directory (os error 21)"}));
  EXPECT_FALSE(fs::exists(dir_ / "never.txt"));  // later steps are not applied
}

}  // namespace
}  // namespace computer::tools
