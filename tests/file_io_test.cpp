/*
 * Tests the file-read-complete and file-write-atomic operations through execute, which takes an
 * operation name, a working directory and JSON parameters. Each test builds files, links,
 * directories and fifos in a fresh TempDir and compares the returned JSON or ToolError exactly,
 * codes and messages included. A read must return the whole file as UTF-8 content within
 * max_bytes, or fail with no content. A write must leave no entries named with the .computer-
 * prefix and, when refused, must leave the target and any link as they were.
 */
#include "management/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "management/filesystem.h"
#include "support/file_state.h"
#include "support/test_support.h"

namespace computer::management::file_io {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using tools::ToolError;
using tools::ToolResult;

// These helpers build errors the same way the code under test is expected to, so that EXPECT_EQ
// can compare both the code and the message in full.
ToolError os(int code) { return ToolError::from(SysError::from_errno(code)); }
ToolError failed(const std::string& text) { return ToolError::failed(text); }
const ToolError kTooLarge = ToolError::make("EFBIG", "file exceeds max_bytes; no partial content returned");
const ToolError kSymlinkRefused = ToolError::make("ELOOP", "symlinks are not followed");
const ToolError kConflict = ToolError::make("file_conflict", "file changed since it was read");

// max_bytes is a json so that tests can pass negatives, floats, strings, null and booleans as well
// as integers.
ToolResult<json> read(const std::string& working_directory, const std::string& path, json max_bytes) {
  return execute("file-read-complete", working_directory, json{{"path", path}, {"max_bytes", max_bytes}});
}

json content(const std::string& text) { return json{{"content", text}}; }

json write_params(const std::string& path, const std::string& content, const std::string& mode,
                  std::optional<std::string> expected = std::nullopt) {
  json params{{"path", path}, {"content", content}, {"mode", mode}};
  if (expected) params["expected_content"] = *expected;
  return params;
}

// These are the names in the directory that start with .computer-. Every write test expects this
// set to be empty afterwards, whether the write succeeded or failed.
std::set<std::string> leftovers(const std::string& directory) {
  return test_support::entry_names_with_prefix(directory, ".computer-");
}

// ---- file-read-complete -------------------------------------------------------

TEST(FileIo, ACompleteReadFitsMaxBytesExactlyOrFails) {
  TempDir dir;
  const std::string text = "h\xC3\xA9llo\n";  // 7 bytes
  test_support::write_file(dir / "file", text);
  test_support::write_file(dir / "empty", "");

  // The limit counts bytes, not characters. With max_bytes 7 the text fits; with 6 it is refused
  // outright rather than cut.
  EXPECT_EQ(read(dir.path(), "file", 7), content(text));
  EXPECT_EQ(read(dir.path(), "file", 6), std::unexpected(kTooLarge));
  EXPECT_EQ(read(dir.path(), "file", 0), std::unexpected(kTooLarge));
  // The largest uint64 is accepted as a limit and reads the file normally.
  EXPECT_EQ(read(dir.path(), "file", std::numeric_limits<std::uint64_t>::max()), content(text));
  // An empty file fits even a zero limit.
  EXPECT_EQ(read(dir.path(), "empty", 0), content(""));
  // An absolute path makes the working directory irrelevant.
  EXPECT_EQ(read("/", dir / "file", 1000), content(text));
}

TEST(FileIo, ACompleteReadRefusesWhatItCannotReturnWhole) {
  TempDir dir;
  fs::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  test_support::write_file(dir / "binary", "ab\xff");
  test_support::write_file(dir / "target", "text");
  fs::create_symlink("target", dir / "link");
  fs::create_directory_symlink("directory", dir / "directory_link");
  test_support::write_file(dir / "directory/inner", "text");

  struct Case {
    const char* path;
    ToolError error;
  };
  // Each kind of file that cannot be returned whole as text has its own code. A symlink is refused
  // both as the last component and as a directory along the way.
  const Case cases[] = {
      {"directory", ToolError::make("EISDIR", "not a regular file")},
      {"fifo", ToolError::make("EINVAL", "not a regular file")},  // and does not block
      {"binary", ToolError::make("EILSEQ", "file is not valid UTF-8")},
      {"link", kSymlinkRefused},
      {"directory_link/inner", kSymlinkRefused},
      {"missing", os(ENOENT)},
      {"target/below", os(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(dir.path(), c.path, 1000), std::unexpected(c.error));
  }
}

TEST(FileIo, MaxBytesMustBeANonnegativeInteger) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");
  const auto refused = std::unexpected(failed("max_bytes must be a nonnegative integer"));
  // Only JSON integers count: 1.0 is refused although its value is whole, and "5" is not
  // converted.
  for (const json& max_bytes : {json(-1), json(1.0), json(1.5), json("5"), json(nullptr), json(true)}) {
    SCOPED_TRACE(max_bytes.dump());
    EXPECT_EQ(read(dir.path(), "file", max_bytes), refused);
  }
  // A missing max_bytes gets the same refusal as a wrong one.
  EXPECT_EQ(execute("file-read-complete", dir.path(), json{{"path", "file"}}), refused);
}

TEST(FileIo, EveryOperationChecksItsPathFirst) {
  TempDir dir;
  struct Case {
    const char* operation;
    std::string working_directory;
    json params;
    ToolError error;
  };
  const ToolError no_path = failed("path must be a string");
  // Each case fails on its path, its working directory or its operation name. An empty working
  // directory with a relative path gets the same message as an empty path, and "/" is refused for
  // having no file name.
  const Case cases[] = {
      {"file-read-complete", dir.path(), json{{"max_bytes", 1}}, no_path},
      {"file-write-atomic", dir.path(), json{{"path", 5}}, no_path},
      {"file-write-atomic", dir.path(), json::array(), no_path},
      {"file-read-complete", "relative", json{{"path", "/x"}, {"max_bytes", 1}},
       ToolError::make("EINVAL", "working directory must be absolute")},
      {"file-write-atomic", "", write_params("x", "y", "replace"),
       ToolError::make("EINVAL", "path must be nonempty and contain no NUL")},
      {"file-write-atomic", dir.path(), write_params("", "y", "replace"),
       ToolError::make("EINVAL", "path must be nonempty and contain no NUL")},
      {"file-read-complete", dir.path(), json{{"path", std::string("a\0b", 3)}, {"max_bytes", 1}},
       ToolError::make("EINVAL", "path must be nonempty and contain no NUL")},
      {"file-read", dir.path(), json{{"path", "x"}}, failed("unknown file IO operation: file-read")},
      {"file-write-atomic", dir.path(), write_params("/", "y", "replace"),
       ToolError::make("EISDIR", "path has no file name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.params.dump());
    EXPECT_EQ(execute(c.operation, c.working_directory, c.params), std::unexpected(c.error));
  }
  // None of the refused calls may have created anything in the directory.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- file-write-atomic --------------------------------------------------------

enum class Start { Nothing, File, LinkToFile, DanglingLink };

TEST(FileIo, AtomicWriteModes) {
  // The umask is fixed so that the modes checked below do not depend on the environment running
  // the test.
  test_support::ScopedUmask umask(022);
  struct Case {
    const char* label;
    Start start;
    const char* mode;
    std::optional<std::string> expected;
    std::optional<ToolError> error;  // none: the write succeeds
    int written_mode = 0600;
  };
  // Only a replace that names expected_content, or a conditional-replace, keeps the old 0644 mode.
  // A plain replace of the same file ends at 0600, like a new file. create refuses any existing
  // name with EEXIST, even a dangling link.
  const Case cases[] = {
      {"create a new file", Start::Nothing, "create", std::nullopt, std::nullopt},
      {"create over a file", Start::File, "create", std::nullopt, os(EEXIST)},
      {"create over a link", Start::LinkToFile, "create", std::nullopt, os(EEXIST)},
      {"create over a dangling link", Start::DanglingLink, "create", std::nullopt, os(EEXIST)},
      {"replace nothing", Start::Nothing, "replace", std::nullopt, std::nullopt},
      {"replace a 0644 file", Start::File, "replace", std::nullopt, std::nullopt, 0600},
      {"replace when unchanged", Start::File, "replace", "old", std::nullopt, 0644},
      {"replace when stale", Start::File, "replace", "older", kConflict},
      {"replace nothing when expected", Start::Nothing, "replace", "old", os(ENOENT)},
      {"replace a link", Start::LinkToFile, "replace", std::nullopt, kSymlinkRefused},
      {"conditional when unchanged", Start::File, "conditional-replace", "old", std::nullopt, 0644},
      {"conditional when a newline differs", Start::File, "conditional-replace", "old\n", kConflict},
      {"conditional on a link", Start::LinkToFile, "conditional-replace", "old", kSymlinkRefused},
      {"conditional on a dangling link", Start::DanglingLink, "conditional-replace", "old",
       kSymlinkRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir / "target";
    test_support::write_file(dir / "real", "old");
    ASSERT_EQ(::chmod((dir / "real").c_str(), 0644), 0);
    // Every case starts from a file named real, holding old, with mode 0644. File moves it onto
    // target, so real no longer exists. The link cases point target at real or at the missing name
    // gone.
    switch (c.start) {
      case Start::Nothing: break;
      case Start::File: fs::rename(dir / "real", path); break;
      case Start::LinkToFile: fs::create_symlink("real", path); break;
      case Start::DanglingLink: fs::create_symlink("gone", path); break;
    }
    // This records the type of target itself, not of what it points to, so that a refused write
    // can be checked for leaving it unchanged.
    const auto before = fs::symlink_status(path).type();

    auto written = execute("file-write-atomic", dir.path(), write_params("target", "new", c.mode, c.expected));
    EXPECT_TRUE(leftovers(dir.path()).empty());
    if (c.error) {
      EXPECT_EQ(written, std::unexpected(*c.error));
      EXPECT_EQ(fs::symlink_status(path).type(), before);
      // Content is read through the path, so for LinkToFile this reads the link's target.
      if (c.start == Start::File || c.start == Start::LinkToFile) {
        EXPECT_EQ(test_support::read_file(path), "old");
      }
      if (fs::exists(dir / "real")) {
        EXPECT_EQ(test_support::read_file(dir / "real"), "old");
      }
      continue;
    }
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(test_support::read_file(path), "new");
    EXPECT_EQ(test_support::mode_of(path), c.written_mode);
    // The result must equal the metadata the filesystem module reports for the path after the
    // write.
    EXPECT_EQ(*written, *filesystem::metadata(path));
    EXPECT_EQ((*written)["type"], "file");
    EXPECT_EQ((*written)["size"], 3);
    EXPECT_EQ((*written)["path"], path);
  }
}

TEST(FileIo, AtomicWritesRefuseALinkedDirectoryOnThePath) {
  TempDir dir;
  fs::create_directory(dir / "real");
  test_support::write_file(dir / "real/target", "old");
  fs::create_directory_symlink("real", dir / "linked");
  // Every mode is refused when a directory on the path is a symlink, and the real file stays as it
  // was.
  for (const char* mode : {"create", "replace", "conditional-replace"}) {
    SCOPED_TRACE(mode);
    std::optional<std::string> expected;
    if (std::string(mode) == "conditional-replace") expected = "old";
    EXPECT_EQ(execute("file-write-atomic", dir.path(), write_params("linked/target", "new", mode, expected)),
              std::unexpected(kSymlinkRefused));
  }
  EXPECT_EQ(test_support::read_file(dir / "real/target"), "old");
  EXPECT_TRUE(leftovers(dir / "real").empty());
}

TEST(FileIo, AtomicWriteParametersAreCheckedBeforeTheFileIsTouched) {
  TempDir dir;
  test_support::write_file(dir / "target", "old");
  // This content is one byte over kCompareLimit. The last two cases use it to show that content is
  // limited whenever a comparison is asked for.
  const std::string big(kCompareLimit + 1, 'x');
  struct Case {
    json params;
    ToolError error;
  };
  // The cases check, in turn: the content type; the mode's presence and exact spelling, case
  // included; the expected_content type; a null expected_content counting as absent for
  // conditional-replace; expected_content being refused with create; and oversize content.
  const Case cases[] = {
      {json{{"path", "target"}, {"mode", "replace"}}, failed("content must be a string")},
      {json{{"path", "target"}, {"content", 1}, {"mode", "replace"}}, failed("content must be a string")},
      {json{{"path", "target"}, {"content", "new"}}, failed("mode must be a string")},
      {write_params("target", "new", "append"), failed("mode must be replace, create, or conditional-replace")},
      {write_params("target", "new", "Replace"), failed("mode must be replace, create, or conditional-replace")},
      {json{{"path", "target"}, {"content", "new"}, {"mode", "replace"}, {"expected_content", 5}},
       failed("expected_content must be a string")},
      {json{{"path", "target"}, {"content", "new"}, {"mode", "conditional-replace"}, {"expected_content", nullptr}},
       failed("conditional-replace requires expected_content")},
      {write_params("target", "new", "conditional-replace"), failed("conditional-replace requires expected_content")},
      {write_params("target", "new", "create", "old"), failed("expected_content requires replace mode")},
      {write_params("target", big, "replace", "old"), kTooLarge},
      {write_params("target", big, "conditional-replace", "old"), kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump().substr(0, 200));
    EXPECT_EQ(execute("file-write-atomic", dir.path(), c.params), std::unexpected(c.error));
    // Each refusal leaves target holding old.
    EXPECT_EQ(test_support::read_file(dir / "target"), "old");
  }
  // After all the refusals, target is still the only entry in the directory.
  EXPECT_EQ(test_support::entry_names(dir.path()), std::set<std::string>{"target"});
}

TEST(FileIo, TheComparisonLimitIsInclusive) {
  TempDir dir;
  const std::string at_limit(kCompareLimit, 'a');
  test_support::write_file(dir / "target", at_limit);
  // The current file and the new content may both be exactly at the limit.
  auto written = execute("file-write-atomic", dir.path(),
                         write_params("target", std::string(kCompareLimit, 'b'), "conditional-replace", at_limit));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ((*written)["size"], kCompareLimit);

  // A current file one byte over cannot be compared.
  test_support::write_file(dir / "target", at_limit + "a");
  // A current file over the limit cannot be compared, so the write is refused with EFBIG and the
  // file is left as it was.
  EXPECT_EQ(execute("file-write-atomic", dir.path(), write_params("target", "new", "replace", at_limit + "a")),
            std::unexpected(kTooLarge));
  EXPECT_EQ(test_support::read_file(dir / "target"), at_limit + "a");
}

TEST(FileIo, AWriteReadsBackWhole) {
  TempDir dir;
  const std::string text = "line one\r\nline two \xE2\x9C\x93\n";
  // CRLF endings and multibyte text survive a create and a read unchanged.
  auto written = execute("file-write-atomic", dir.path(), write_params("new.txt", text, "create"));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read(dir.path(), "new.txt", text.size()), content(text));
  // The exact text just written serves as expected_content, so the comparison is byte for byte.
  auto replaced = execute("file-write-atomic", dir.path(), write_params("new.txt", "second", "conditional-replace", text));
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(read(dir.path(), "new.txt", 6), content("second"));
}

}  // namespace
}  // namespace computer::management::file_io
