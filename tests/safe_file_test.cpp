/*
 * Tests the path-walking file layer: unix::open_read, unix::parent and write_atomic in its three
 * uses, which are plain replace, conditional replace against expected old contents under a size
 * cap, and create-only. Each test builds a small tree in a fresh TempDir and runs operations
 * through wrappers that share one signature. It then checks the exact ToolError, that targets,
 * symlinks and other entries are unchanged, and that no ".computer-" temporary name is left
 * behind. Later tests cover a race between conditional writers and a directory without write
 * permission.
 */
#include "safe_file/unix.h"
#include "safe_file/write_atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/unprivileged.h"

namespace computer::safe_file {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using tools::ToolError;
using tools::ToolResult;

// These are compared by equality with returned errors, so both the code and the message text must
// match exactly.
const ToolError kSymlinkRefused = ToolError::make("ELOOP", "symlinks are not followed");
const ToolError kNotRegular = ToolError::make("EINVAL", "not a regular file");
const ToolError kConflict = ToolError::make("file_conflict", "file changed since it was read");

// Expected error for errno `code`, built through SysError::from_errno and ToolError::from so that
// equality with a returned error covers both its code and its message.
ToolError os(int code) { return ToolError::from(SysError::from_errno(code)); }

// Names an atomic write may have left behind in `directory`.
std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // Only the ".computer-" prefix counts as a leftover, so the target and other entries in the
    // directory never show up here.
    if (name.starts_with(".computer-")) names.push_back(name);
  }
  return names;
}

struct stat status_of(const std::string& path) {
  // lstat rather than stat, so a symlink is reported as itself. A failed call is only an EXPECT,
  // so the caller then gets a zeroed struct.
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The mask 07777 keeps the setuid, setgid and sticky bits as well as rwx, which lets the 04755
// case show that the setuid bit was dropped.
mode_t permissions_of(const std::string& path) { return status_of(path).st_mode & 07777; }

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// The descriptor is thrown away; only whether open_read succeeds, and with which error, is under
// test.
ToolResult<void> read(const std::string& path) {
  auto fd = unix::open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return {};
}
// create is false and there are no expected contents, so any existing file is overwritten without
// a check.
ToolResult<void> replace(const std::string& path) {
  return write_atomic(path, "new", false, std::nullopt, 0);
}
// Replaces only while the file still reads exactly "old" and is at most 1024 bytes.
ToolResult<void> replace_if_old(const std::string& path) {
  return write_atomic(path, "new", false, "old", 1024);
}
// create is true, so any entry already under the name, even a dangling symlink, makes this fail
// with EEXIST.
ToolResult<void> create(const std::string& path) {
  return write_atomic(path, "new", true, std::nullopt, 0);
}

// Pairs a label for failure messages with a wrapper, so one case table can run several operations
// on the same path.
struct Operation {
  const char* label;
  std::function<ToolResult<void>(const std::string&)> run;
};
const Operation kRead{"read", read};
const Operation kReplace{"replace", replace};
const Operation kReplaceIf{"conditional replace", replace_if_old};
const Operation kCreate{"create", create};

// The links sit at an ancestor, at an intermediate directory, at the final name, and at the final
// name as a dangling link. Create is left out for the last two because create-only already refuses
// any existing name with EEXIST, as the next test shows.
TEST(SafeFile, SymbolicLinksAreRefusedAnywhereOnThePath) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  test_support::write_file(dir / "real/sub/f", "old");
  fs::create_directory_symlink("real", dir / "ancestor");
  fs::create_directory_symlink("sub", dir / "real/sub_link");
  fs::create_symlink("f", dir / "real/sub/file_link");
  fs::create_symlink("missing", dir / "real/sub/dangling");

  struct Case {
    std::string path;
    std::vector<Operation> operations;
  };
  const Case cases[] = {
      {dir / "ancestor/sub/f", {kRead, kReplace, kReplaceIf, kCreate}},
      {dir / "real/sub_link/f", {kRead, kReplace, kReplaceIf, kCreate}},
      {dir / "real/sub/file_link", {kRead, kReplace, kReplaceIf}},
      {dir / "real/sub/dangling", {kRead, kReplace, kReplaceIf}},
  };
  for (const Case& c : cases) {
    for (const Operation& operation : c.operations) {
      auto result = operation.run(c.path);
      ASSERT_FALSE(result) << operation.label << " " << c.path;
      EXPECT_EQ(result.error(), kSymlinkRefused) << operation.label << " " << c.path;
    }
  }

  // After every refusal the real file still holds "old", both links are unchanged, and nothing was
  // created at the dangling link's target.
  EXPECT_EQ(test_support::read_file(dir / "real/sub/f"), "old");
  EXPECT_EQ(fs::read_symlink(dir / "real/sub/file_link"), "f");
  EXPECT_EQ(fs::read_symlink(dir / "real/sub/dangling"), "missing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "real/sub/missing")));
  EXPECT_TRUE(leftovers(dir / "real/sub").empty());
  EXPECT_TRUE(leftovers(dir / "real").empty());
}

TEST(SafeFile, CreateOnlyNeverReplacesAnExistingName) {
  TempDir dir;
  test_support::write_file(dir / "file", "old");
  fs::create_symlink("missing", dir / "dangling");
  fs::create_symlink("file", dir / "link");
  fs::create_directory(dir / "directory");

  // Each of these names already exists, including the dangling link. Creating through that link
  // would have made "missing", which the check below rules out.
  for (const char* name : {"file", "dangling", "link", "directory"}) {
    auto result = create(dir / name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), os(EEXIST)) << name;
  }

  EXPECT_EQ(test_support::read_file(dir / "file"), "old");
  // An st_nlink of 1 shows that no extra hard link to the existing file was added.
  EXPECT_EQ(status_of(dir / "file").st_nlink, 1u);
  EXPECT_EQ(fs::read_symlink(dir / "dangling"), "missing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "missing")));
  EXPECT_EQ(fs::read_symlink(dir / "link"), "file");
  EXPECT_TRUE(fs::is_empty(dir / "directory"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SafeFile, CreateOnlyMakesAMissingFilePrivate) {
  TempDir dir;
  ASSERT_TRUE(create(dir / "new"));

  EXPECT_EQ(test_support::read_file(dir / "new"), "new");
  EXPECT_EQ(permissions_of(dir / "new"), 0600u);
  EXPECT_EQ(status_of(dir / "new").st_nlink, 1u);  // the temporary name is gone
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A plain replace always ends at 0600, whatever the old mode was. A conditional replace copies the
// old permission bits onto the new file.
TEST(SafeFile, OnlyAConditionalReplaceKeepsThePermissions) {
  TempDir dir;
  const std::string path = dir / "f";
  struct Case {
    const Operation& operation;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {kReplace, 0644, 0600},
      {kReplaceIf, 0644, 0644},
      {kReplaceIf, 0640, 0640},
      {kReplaceIf, 04755, 0755},  // only the permission bits are carried over
  };
  // Each case rewrites "old" and sets its own mode first, so no case depends on the one before.
  for (const Case& c : cases) {
    test_support::write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_TRUE(c.operation.run(path)) << c.operation.label;
    EXPECT_EQ(test_support::read_file(path), "new");
    EXPECT_EQ(permissions_of(path), c.after) << c.operation.label << " " << std::oct << c.before;
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SafeFile, ReplaceCreatesAMissingTarget) {
  TempDir dir;
  ASSERT_TRUE(replace(dir / "f"));
  EXPECT_EQ(test_support::read_file(dir / "f"), "new");
  EXPECT_EQ(permissions_of(dir / "f"), 0600u);
}

// The comparison with `expected` is byte-exact: one extra or missing newline, or CR LF against LF,
// is a conflict. A 5-byte file with max_bytes 4 is refused with EFBIG before any comparison result
// is returned.
TEST(SafeFile, ConditionalReplaceRefusesAnyOtherFile) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make_target;
    std::string expected;
    std::uint64_t max_bytes;
    ToolError error;
  };
  auto file = [](std::string contents) {
    return [contents](const std::string& path) { test_support::write_file(path, contents); };
  };
  const Case cases[] = {
      {"one more trailing newline", file("old\n"), "old", 1024, kConflict},
      {"one less trailing newline", file("old"), "old\n", 1024, kConflict},
      {"other line ending", file("old\r\n"), "old\n", 1024, kConflict},
      {"missing", [](const std::string&) {}, "old", 1024, os(ENOENT)},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "old", 1024,
       kNotRegular},
      {"fifo", make_fifo, "old", 1024, kNotRegular},
      {"larger than max_bytes", file("12345"), "12345", 4,
       ToolError::make("EFBIG", "file exceeds max_bytes; no partial content returned")},
      {"not UTF-8", file("ol\xFF"), "ol\xFF", 1024,
       ToolError::make("EILSEQ", "file is not valid UTF-8")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "f";
    c.make_target(path);
    // The type is taken before the write so the test can show that a refusal neither replaced a
    // directory or FIFO nor created a missing target.
    auto before = fs::symlink_status(path).type();
    bool regular = before == fs::file_type::regular;
    std::string contents = regular ? test_support::read_file(path) : "";

    auto result = write_atomic(path, "new", false, c.expected, c.max_bytes);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;

    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.label;
    if (regular) {
      EXPECT_EQ(test_support::read_file(path), contents) << c.label;
    }
    EXPECT_TRUE(leftovers(dir.path()).empty()) << c.label;
  }
}

// "caf\xC3\xA9" is 5 bytes, since é takes two, so max_bytes 5 equals the size exactly. The bound
// is therefore inclusive.
TEST(SafeFile, ConditionalReplaceAcceptsAFileOfExactlyMaxBytes) {
  TempDir dir;
  test_support::write_file(dir / "f", "caf\xC3\xA9");
  ASSERT_TRUE(write_atomic(dir / "f", "new", false, "caf\xC3\xA9", 5));
  EXPECT_EQ(test_support::read_file(dir / "f"), "new");
}

// Each bad path is refused with the same error by all four operations. This covers having no final
// name ("/" and ".."), being empty or relative, holding a NUL, and walk failures on a missing or
// non-directory component.
TEST(SafeFile, PathsWithoutAUsableFileNameAreRefused) {
  TempDir dir;
  test_support::write_file(dir / "file", "old");
  const ToolError no_name = ToolError::make("EISDIR", "path has no file name");
  const ToolError relative = ToolError::failed("resolved path must be absolute");
  const ToolError nul = ToolError::failed("path contains NUL");
  struct Case {
    std::string path;
    ToolError error;
  };
  const Case cases[] = {
      {"/", no_name},
      {dir / "..", no_name},
      {"", relative},
      {"relative/f", relative},
      {dir / std::string("f\0x", 3), nul},
      {dir / std::string("a\0b/f", 5), nul},
      {dir / "missing/f", os(ENOENT)},
      {dir / "file/f", os(ENOTDIR)},
  };
  for (const Case& c : cases) {
    for (const Operation& operation : {kRead, kReplace, kReplaceIf, kCreate}) {
      auto result = operation.run(c.path);
      ASSERT_FALSE(result) << operation.label << " " << c.path;
      EXPECT_EQ(result.error(), c.error) << operation.label << " " << c.path;
    }
  }
  EXPECT_EQ(test_support::read_file(dir / "file"), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// "//", "." and the trailing "/" are dropped. The final name "b" need not exist, and the opened
// directory is "a", which is matched by its inode.
TEST(SafeFile, WalkNormalisesSeparatorsAndFindsTheDirectory) {
  TempDir dir;
  fs::create_directory(dir / "a");
  auto parent = unix::parent(dir.path() + "//a/./b/");
  ASSERT_TRUE(parent) << parent.error().message;
  EXPECT_EQ(parent->name, "b");
  struct stat opened{};
  ASSERT_EQ(::fstat(parent->directory.get(), &opened), 0);
  EXPECT_EQ(opened.st_ino, status_of(dir / "a").st_ino);
}

TEST(SafeFile, OpenReadNeverBlocksAndLeavesTheTypeCheckToTheCaller) {
  TempDir dir;
  test_support::write_file(dir / "f", "text");
  make_fifo(dir / "fifo");

  auto file = unix::open_read(dir / "f");
  ASSERT_TRUE(file);
  char buffer[8];
  EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 4);
  // Opening a FIFO read-only with no writer would normally block. Here open_read returns, and
  // refusing non-regular files is left to callers such as write_atomic with kNotRegular.
  EXPECT_TRUE(unix::open_read(dir / "fifo"));  // no writer, yet it returns
  EXPECT_TRUE(unix::open_read(dir.path() + "/."));  // "." is dropped: the directory itself
}

// Eight threads race to replace "start". Exactly one may succeed, every other one must fail with
// kConflict and not some other error, and the file must end with one writer's text.
TEST(SafeFile, ConcurrentConditionalReplacesLetExactlyOneWin) {
  TempDir dir;
  const std::string path = dir / "f";
  test_support::write_file(path, "start");
  constexpr int kWriters = 8;
  std::atomic<int> won{0};
  std::atomic<int> conflicted{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto result = write_atomic(path, "writer " + std::to_string(i), false, "start", 1024);
      if (result) ++won;
      if (!result && result.error() == kConflict) ++conflicted;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicted, kWriters - 1);
  EXPECT_TRUE(test_support::read_file(path).starts_with("writer "));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(SafeFile, UnwritableDirectoryFailsWithoutTouchingTheTarget) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directory(dir / "locked");
  test_support::write_file(dir / "locked/f", "old");
  ASSERT_EQ(::chmod((dir / "locked/f").c_str(), 0644), 0);
  // Mode 0555 takes away write permission on the directory while the file itself stays 0644, so
  // any replace or create there has to fail.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
  for (const Operation& operation : {kReplace, kReplaceIf, kCreate}) {
    // A root process is not bound by mode bits, so the EACCES expectation is checked through
    // holds_without_root.
    EXPECT_TRUE(test_support::holds_without_root([&] {
      auto result = operation.run(dir / "locked/f");
      return !result && result.error() == os(EACCES);
    })) << operation.label;
  }
  // Write permission is restored before the final checks so the directory's entries can be removed
  // afterwards.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
  EXPECT_EQ(test_support::read_file(dir / "locked/f"), "old");
  EXPECT_TRUE(leftovers(dir / "locked").empty());
}

}  // namespace
}  // namespace computer::safe_file
