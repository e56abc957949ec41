#include "management/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"
#include "support/unprivileged.h"

namespace computer::management::filesystem {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using tools::ToolError;
using tools::ToolResult;

ToolError os(int code) { return ToolError::from(SysError::from_errno(code)); }
ToolError invalid(const char* text) { return ToolError::make("EINVAL", text); }
ToolError failed(const std::string& text) { return ToolError::failed(text); }

// The identity of `path` itself as coreutils' stat sees it (device, inode,
// birth time), or null when stat reports no birth time. An oracle that does
// not share our code.
json identity_by_stat(const std::string& path) {
  auto outcome = test_support::run_process(
      {"/usr/bin/stat", {"-c", "%d %i %W %.9W", "--", path}, {"LC_ALL=C"}, ""});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  std::string device, inode, seconds, precise;
  std::istringstream fields(outcome.out);
  fields >> device >> inode >> seconds >> precise;
  if (seconds == "0" || seconds == "-" || seconds == "?") return nullptr;
  // "<seconds>.<9 digits>" → nanoseconds; the birth times met here are after 1970.
  std::size_t dot = precise.find('.');
  EXPECT_NE(dot, std::string::npos) << precise;
  std::int64_t nanos = std::stoll(precise.substr(0, dot)) * 1'000'000'000 + std::stoll(precise.substr(dot + 1));
  return json{{"value", "unix:v1:" + device + ":" + inode + ":" + std::to_string(nanos)}};
}

// Whether the file system of `directory` records birth times.
bool records_birth_times(const std::string& directory) { return !identity_by_stat(directory).is_null(); }

#define SKIP_WITHOUT_BIRTH_TIMES(dir)                                                       \
  if (!records_birth_times(dir)) {                                                          \
    GTEST_SKIP() << "the file system of " << (dir)                                          \
                 << " records no birth times, so files have no identity to follow";         \
  }

std::string identity_of(const std::string& path) {
  auto record = metadata(path);
  EXPECT_TRUE(record && record->is_object()) << path;
  if (!record || !record->is_object() || !(*record)["identity"].is_object()) return "";
  return (*record)["identity"]["value"];
}

json stat_params(const std::string& path) { return json{{"path", path}}; }
json find_params(const std::string& path, const std::string& identity) {
  return json{{"path", path}, {"identity", {{"value", identity}}}};
}

TEST(Filesystem, StatRecordDescribesThePathItself) {
  TempDir dir;
  test_support::write_file(dir / "file", "hello");
  fs::create_directory(dir / "directory");
  fs::create_symlink("file", dir / "link");
  fs::create_symlink("missing", dir / "broken");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    const char* type;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"file", "file", 5},           {"directory", "directory", std::nullopt},
      {"link", "symlink", std::nullopt}, {"broken", "symlink", std::nullopt},
      {"fifo", "other", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    json expected{{"identity", identity_by_stat(path)}, {"path", path}, {"type", c.type}};
    if (c.size) expected["size"] = *c.size;
    auto record = metadata(path);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(*record, expected);
    auto stated = execute("file-stat", dir.path(), stat_params(c.name));
    ASSERT_TRUE(stated) << stated.error().message;
    EXPECT_EQ(*stated, expected);
  }
  // The link has an identity of its own, not its target's.
  if (records_birth_times(dir.path())) {
    EXPECT_NE(identity_of(dir / "link"), identity_of(dir / "file"));
  }
}

TEST(Filesystem, APathThatNamesNothingIsNull) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");
  for (const char* path : {"missing", "missing/below", "file/below"}) {
    SCOPED_TRACE(path);
    auto record = execute("file-stat", dir.path(), stat_params(path));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_TRUE(record->is_null());
    auto required = execute("file-stat", dir.path(), json{{"path", path}, {"require_identity", true}});
    ASSERT_TRUE(required) << required.error().message;
    EXPECT_TRUE(required->is_null());
  }
}

TEST(Filesystem, RequiringAnIdentityFailsOnlyWhereNoBirthTimeIsRecorded) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");
  std::vector<std::string> paths = {dir / "file"};
  // procfs records no birth times, so this path is exercised on any machine.
  if (fs::exists("/proc/version")) paths.push_back("/proc/version");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    json identity = identity_by_stat(path);
    auto plain = execute("file-stat", "/", json{{"path", path}, {"require_identity", false}});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ((*plain)["identity"], identity);
    auto required = execute("file-stat", "/", json{{"path", path}, {"require_identity", true}});
    if (identity.is_null()) {
      EXPECT_EQ(required, std::unexpected(failed(std::string(kIdentityRequired))));
    } else {
      EXPECT_EQ(required, plain);
    }
  }
}

TEST(Filesystem, IdentitySurvivesAMoveAndFindFollowsIt) {
  TempDir dir;
  SKIP_WITHOUT_BIRTH_TIMES(dir.path());
  fs::create_directories(dir / "root/a");
  fs::create_directories(dir / "root/b/c");
  for (int i = 0; i < 20; ++i) test_support::write_file(dir / ("root/a/other" + std::to_string(i)), "x");
  test_support::write_file(dir / "root/a/file", "content");
  const std::string identity = identity_of(dir / "root/a/file");
  ASSERT_FALSE(identity.empty());

  fs::rename(dir / "root/a/file", dir / "root/b/c/moved");
  EXPECT_EQ(identity_of(dir / "root/b/c/moved"), identity);

  auto found = execute("file-find", dir / "root/a", find_params("..", identity));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, *metadata(dir / "root/b/c/moved"));
  EXPECT_EQ((*found)["path"], dir / "root/b/c/moved");

  // The root itself is a candidate, and an identity nobody has is not found.
  auto root = execute("file-find", dir.path(), find_params("root", identity_of(dir / "root")));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ((*root)["path"], dir / "root");
  auto nobody = execute("file-find", dir.path(), find_params("root", identity + "0"));
  ASSERT_TRUE(nobody) << nobody.error().message;
  EXPECT_TRUE(nobody->is_null());
}

TEST(Filesystem, FindDoesNotEnterSymbolicLinks) {
  TempDir dir;
  SKIP_WITHOUT_BIRTH_TIMES(dir.path());
  fs::create_directories(dir / "elsewhere/inside");
  test_support::write_file(dir / "elsewhere/inside/target", "x");
  fs::create_directories(dir / "root");
  fs::create_directory_symlink("../elsewhere", dir / "root/link");

  auto through_link = find(dir / "root", identity_of(dir / "elsewhere/inside/target"));
  ASSERT_TRUE(through_link) << through_link.error().message;
  EXPECT_TRUE(through_link->is_null());
  // The link itself is found by its own identity.
  auto link = find(dir / "root", identity_of(dir / "root/link"));
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ((*link)["type"], "symlink");
}

TEST(Filesystem, AnUnreadableDirectoryFailsFindOnlyWhenNothingIsFound) {
  TempDir dir;
  SKIP_WITHOUT_BIRTH_TIMES(dir.path());
  fs::create_directories(dir / "root/locked/deep");
  fs::create_directories(dir / "root/open");
  test_support::write_file(dir / "root/open/target", "x");
  const std::string target = identity_of(dir / "root/open/target");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "root/locked").c_str(), 0), 0);

  const std::string root = dir / "root";
  EXPECT_TRUE(test_support::holds_without_root([&] {
    auto found = find(root, target);
    auto missing = find(root, target + "0");
    return found && found->is_object() && (*found)["path"] == root + "/open/target" && !missing &&
           missing.error() == os(EACCES);
  }));
}

TEST(Filesystem, DirectoryCreateMakesExactlyOneDirectory) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");

  auto created = execute("directory-create", dir.path(), stat_params("new"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, *metadata(dir / "new"));
  EXPECT_EQ((*created)["type"], "directory");
  EXPECT_EQ((*created)["path"], dir / "new");

  struct Case {
    const char* path;
    int error;
  };
  for (Case c : {Case{"new", EEXIST}, Case{"file", EEXIST}, Case{"missing/child", ENOENT},
                 Case{"file/child", ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(execute("directory-create", dir.path(), stat_params(c.path)), std::unexpected(os(c.error)));
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Filesystem, BadParametersAreRefused) {
  TempDir dir;
  const ToolError no_path = failed("path must be a non-empty string");
  const ToolError no_identity = failed("identity.value must be a non-empty string");
  struct Case {
    const char* operation;
    std::string working_directory;
    json params;
    ToolError error;
  };
  const Case cases[] = {
      {"file-stat", dir.path(), json::object(), no_path},
      {"file-stat", dir.path(), json{{"path", ""}}, no_path},
      {"file-stat", dir.path(), json{{"path", 5}}, no_path},
      {"directory-create", dir.path(), json::array({"x"}), no_path},
      {"file-find", dir.path(), json{{"path", nullptr}}, no_path},
      {"directory-create", dir.path(), json{{"path", std::string("a\0b", 3)}},
       invalid("path must be nonempty and contain no NUL")},
      {"file-stat", "", stat_params("x"), invalid("path must be nonempty and contain no NUL")},
      {"file-stat", dir.path(), json{{"path", "x"}, {"require_identity", "yes"}},
       failed("require_identity must be a boolean")},
      {"file-find", dir.path(), stat_params("."), no_identity},
      {"file-find", dir.path(), find_params(".", ""), no_identity},
      {"file-find", dir.path(), json{{"path", "."}, {"identity", "unix:v1:1:2:3"}}, no_identity},
      {"file-find", dir.path(), json{{"path", "."}, {"identity", {{"value", 7}}}}, no_identity},
      {"file-delete", dir.path(), stat_params("x"), failed("unknown filesystem operation: file-delete")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.params.dump());
    EXPECT_EQ(execute(c.operation, c.working_directory, c.params), std::unexpected(c.error));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Filesystem, PathsAreMadeAbsoluteWithoutTheDisk) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path;
    std::string absolute;
  };
  const Case cases[] = {
      {"a/./b/../c", cwd + "/a/b/../c"},
      {".", cwd},
      {"//x///y/./", "/x/y"},
      {"/", "/"},
      {"/..", "/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absolute_lexically(c.path), c.absolute);
  }
  const auto empty = std::unexpected(invalid("cannot make an empty path absolute"));
  EXPECT_EQ(absolute_lexically(""), empty);
  EXPECT_EQ(metadata(""), empty);

  // A relative working directory is not refused here: the record still
  // carries an absolute path.
  auto record = execute("file-stat", ".", stat_params("."));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["path"], cwd);
}

TEST(Filesystem, ANameThatIsNotUtf8IsReportedWithReplacements) {
  TempDir dir;
  test_support::write_file(dir / "bad\xff.txt", "x");
  auto record = metadata(dir / "bad\xff.txt");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["path"], dir / "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ((*record)["size"], 1);
}

}  // namespace
}  // namespace computer::management::filesystem
