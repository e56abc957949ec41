#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"
#include "tools/error.h"
#include "utf8.h"

namespace computer::files {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr std::string_view kBadPath = "path must be nonempty and contain no NUL";
constexpr std::string_view kRelative = "working directory must be absolute";

TEST(Files, ValidateLocalPath) {
  struct Case {
    std::string path;
    bool require_absolute;
    std::string_view error;  // empty when the path is accepted
  };
  const Case cases[] = {
      {"", false, kBadPath},
      {"", true, kBadPath},
      {std::string("a\0b", 3), false, kBadPath},
      {std::string("/a\0", 3), true, kBadPath},
      {"relative", true, kRelative},
      {"./x", true, kRelative},
      {"relative", false, ""},
      {"/absolute", true, ""},
      {"\xFF\xFE", false, ""},  // invalid UTF-8 is not an error of its own
  };
  for (const Case& c : cases) {
    auto result = validate_local_path(c.path, c.require_absolute);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.path;
      continue;
    }
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(tools::ToolError::from(result.error()),
              tools::ToolError::make("EINVAL", std::string(c.error)));
  }
}

TEST(Files, ResolveIsLexical) {
  struct Case {
    std::string_view working_directory;
    std::string_view path;
    std::string_view resolved;
  };
  const Case cases[] = {
      {"/w", "a/./b/../c", "/w/a/c"},
      {"/w", "/x/../..", "/.."},
      {"d", "..", "."},
      {"/w", "/abs/file", "/abs/file"},
      {"/w/", "x", "/w/x"},
      {"/w", "a//b/", "/w/a/b"},
      {"/w", "..", "/"},
      {"/", "..", "/.."},
      {"/w", ".", "/w"},
      {"/w/link", "../f", "/w/f"},  // a link is never looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.working_directory, c.path), c.resolved)
        << c.working_directory << " + " << c.path;
  }
}

TEST(Files, ReadFileReturnsTextUpToTheLimitWhole) {
  TempDir dir;
  const std::string text(kReadLimit, 'x');
  test_support::write_file(dir / "f", text);
  auto read = read_file("f", dir.path());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->truncated);
  EXPECT_EQ(read->text, text);
}

TEST(Files, ReadFileKeepsHeadAndTailOfLongerText) {
  TempDir dir;
  const std::string head(kReadHeadTail, 'h');
  const std::string tail(kReadHeadTail, 't');
  const std::string middle(kReadLimit + 1 - 2 * kReadHeadTail, 'm');
  test_support::write_file(dir / "f", head + middle + tail);

  auto read = read_file(dir / "f", "/unused");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(read->text.size(), kReadLimit);
  EXPECT_EQ(read->text, head + std::string(kOmittedMarker) + tail);
}

TEST(Files, ReadFileCountsDecodedBytes) {
  // 262,142 bytes plus one invalid byte decode to 262,145 bytes: too long.
  TempDir dir;
  test_support::write_file(dir / "f", std::string(kReadLimit - 2, 'a') + "\xFF");
  auto read = read_file(dir / "f", "/");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  EXPECT_TRUE(read->text.ends_with(std::string(kReadHeadTail - 3, 'a') + "\xEF\xBF\xBD"));
}

TEST(Files, ReadFileNeverSplitsACharacter) {
  const std::string wide = "\xE4\xB8\xAD";  // three bytes
  const std::size_t size = 300'000;
  // One character straddles the head's end, another the tail's start.
  std::string text(kReadHeadTail - 1, 'a');
  text += wide;
  std::size_t tail_start = size - kReadHeadTail;
  text += std::string(tail_start - 1 - text.size(), 'm');
  text += wide;
  text += std::string(size - text.size(), 'z');
  ASSERT_EQ(text.size(), size);

  TempDir dir;
  test_support::write_file(dir / "f", text);
  auto read = read_file(dir / "f", "/");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(read->text, std::string(kReadHeadTail - 1, 'a') + std::string(kOmittedMarker) +
                            std::string(kReadHeadTail - 2, 'z'));
  EXPECT_TRUE(utf8::is_valid(read->text));
}

TEST(Files, ReadFileFollowsLinksAndReportsSystemErrors) {
  TempDir dir;
  test_support::write_file(dir / "f", "text");
  fs::create_symlink("f", dir / "link");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto read = read_file("link", dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "text");

  struct Case {
    const char* name;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"missing", ErrorKind::NotFound},
      {"sub", ErrorKind::IsADirectory},
      {"fifo", ErrorKind::InvalidInput},  // refused at once rather than waiting for a writer
  };
  for (const Case& c : cases) {
    auto failed = read_file(c.name, dir.path());
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind(), c.kind) << c.name << ": " << failed.error().message();
  }
}

TEST(Files, WriteFileCreatesMissingParents) {
  TempDir dir;
  ASSERT_TRUE(write_file_creating_parents(dir / "one/two/f", "data"));
  EXPECT_TRUE(fs::is_directory(dir / "one/two"));
  EXPECT_EQ(test_support::read_file(dir / "one/two/f"), "data");
}

TEST(Files, WriteFileTruncatesAndFollowsLinks) {
  TempDir dir;
  test_support::write_file(dir / "f", "much longer text");
  fs::create_symlink("f", dir / "link");
  ASSERT_TRUE(write_file_creating_parents(dir / "link", "short"));
  EXPECT_EQ(test_support::read_file(dir / "f"), "short");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(Files, WriteFileReportsWhatItCannotFix) {
  TempDir dir;
  test_support::write_file(dir / "file", "keep");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"file/f", ErrorKind::NotADirectory},         // parent is a file: not a missing directory
      {"file/deeper/f", ErrorKind::NotADirectory},
      {"sub", ErrorKind::IsADirectory},
      {"fifo", ErrorKind::Other},  // no reader: ENXIO at once instead of blocking
  };
  for (const Case& c : cases) {
    auto result = write_file_creating_parents(dir / c.name, "x");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
  }
  EXPECT_EQ(test_support::read_file(dir / "file"), "keep");
}

}  // namespace
}  // namespace computer::files
