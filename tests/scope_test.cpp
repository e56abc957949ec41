// Confinement to allowed folders: the resolver, the file tools and the
// management file operations under a scope, and the scope file.
#include "scope/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "management/file_io.h"
#include "management/filesystem.h"
#include "platform/beneath.h"
#include "scope/scope_file.h"
#include "support/test_support.h"
#include "tools/agents.h"
#include "tools/file_tools.h"

namespace computer::scope {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::FileTools;

std::string real(const std::string& path) { return fs::canonical(path).string(); }

// An allowed folder "work" (writable) and "notes" (read-only) beside an
// outside folder "secret" holding a file the service must never reach.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::openat2_available()) GTEST_SKIP() << "the kernel has no openat2 (RESOLVE_BENEATH)";
    root_ = real(temp_.path());
    work_ = root_ + "/work";
    notes_ = root_ + "/notes";
    secret_ = root_ + "/secret";
    for (const std::string& dir : {work_, notes_, secret_}) fs::create_directory(dir);
    test_support::write_file(secret_ + "/key", "SECRET");
    test_support::write_file(notes_ + "/todo.txt", "notes\n");
    scope_ = Scope({Folder{work_, false}, Folder{notes_, true}});
  }

  std::string outside_message() const { return "outside the allowed folders: " + scope_.describe(); }

  test_support::TempDir temp_;
  std::string root_, work_, notes_, secret_;
  Scope scope_;
};

// Each case goes through place() with Access::kRead only, and every refusal must carry the outside
// message. work_ + "x" names a sibling such as ".../workx" that shares work_'s spelling as a
// prefix and must still fall outside. "/.." climbs from the filesystem root and stays at "/", so
// it is outside too.
TEST_F(ScopeTest, PlacementIsLexicalAndRefusesNeighbours) {
  struct Case {
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases{
      {work_, true},           {work_ + "/a/b", true},        {work_ + "x", false},
      {root_, false},          {"/..", false},                {secret_ + "/key", false},
      {notes_ + "/n", true},
  };
  for (const Case& c : cases) {
    auto placed = place(scope_, c.path, Access::kRead);
    EXPECT_EQ(placed.has_value(), c.inside) << c.path;
    if (!placed) {
      EXPECT_EQ(placed.error().message(), outside_message()) << c.path;
    }
  }
  // The same path that passed for reading is refused for writing, with a message naming the
  // read-only folder rather than the outside message.
  auto written = place(scope_, notes_ + "/n", Access::kWrite);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "read-only folder: " + notes_);
}

// Every way out that a path or a link can take fails with the scope's
// message, for reads and for writes, and nothing outside changes.
TEST_F(ScopeTest, EscapesFailWithTheOutsideMessage) {
  // Four links, each ending outside work_: one absolute, one relative that climbs, one to the
  // secret directory itself, and one through /proc/self/root.
  fs::create_symlink(secret_ + "/key", work_ + "/absolute-link");
  fs::create_symlink("../secret/key", work_ + "/climbing-link");
  fs::create_symlink(secret_, work_ + "/dir-link");
  fs::create_symlink("/proc/self/root" + secret_ + "/key", work_ + "/magic-link");
  // The first entry climbs with ".." and needs no link. The fifth is an absolute path outside the
  // scope. The rest go through the links made above.
  const std::vector<std::string> escapes{
      "../secret/key", "absolute-link", "climbing-link", "dir-link/key", secret_ + "/key", "magic-link",
  };
  for (const std::string& path : escapes) {
    // Each escape must fail with EACCES and the scope's own message, not with some other error
    // from the path lookup.
    auto read = FileTools::read_file_text(path, work_, std::nullopt, std::nullopt, scope_);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().code, "EACCES") << path;
    EXPECT_EQ(read.error().message, outside_message()) << path;

    auto written = FileTools::write_file(path, "PWNED", work_, scope_);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().code, "EACCES") << path;
    EXPECT_EQ(written.error().message, outside_message()) << path;
  }
  // The key keeps its text, and secret still holds exactly its one entry. So no write replaced the
  // key through a link, and no file or temporary was created beside it.
  EXPECT_EQ(test_support::read_file(secret_ + "/key"), "SECRET");
  EXPECT_EQ(fs::directory_iterator(secret_) == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(secret_), fs::directory_iterator()), 1);
}

TEST_F(ScopeTest, InsideReadsAndWritesWorkAndLinksWithinAreFollowed) {
  fs::create_directory(work_ + "/src");
  fs::create_symlink("src/main.c", work_ + "/link-in");
  auto written = FileTools::write_file("link-in", "int main;\n", work_, scope_);
  ASSERT_TRUE(written) << written.error().message;
  // "int main;\n" is 3 + 1 + 4 + 1 + 1 = 10 characters, hence 10 bytes. The reported name is the
  // path as given, not the link's target.
  EXPECT_EQ(*written, "Success. Wrote 10 bytes to link-in.\n");
  EXPECT_TRUE(fs::is_symlink(work_ + "/link-in"));
  EXPECT_EQ(test_support::read_file(work_ + "/src/main.c"), "int main;\n");

  // Missing directories on the way are created, so "new" and "dirs" need not exist beforehand.
  auto deep = FileTools::write_file("new/dirs/file.txt", "x", work_, scope_);
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(test_support::read_file(work_ + "/new/dirs/file.txt"), "x");

  // "src/../link-in" climbs only within work_, lands on work_/link-in and follows that link to the
  // file written above.
  auto read = FileTools::read_file_text("src/../link-in", work_, std::nullopt, std::nullopt, scope_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "int main;\n");
  // An absolute path into the read-only folder is readable even though the working folder is
  // work_.
  auto notes = FileTools::read_file_text(notes_ + "/todo.txt", work_, std::nullopt, std::nullopt, scope_);
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_EQ(*notes, "notes\n");
  // No temporary is left beside the written files.
  for (const auto& entry : fs::recursive_directory_iterator(work_)) {
    // No entry under work_ may carry the temporary-name prefix, so any temporary used for a write
    // has been renamed or removed.
    EXPECT_EQ(entry.path().filename().string().find(".tavik-link-"), std::string::npos) << entry.path();
  }
}

TEST_F(ScopeTest, ReadOnlyFolderRefusesEveryChange) {
  const std::string refused = "read-only folder: " + notes_;
  auto written = FileTools::write_file("todo.txt", "changed", notes_, scope_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "EACCES");
  EXPECT_EQ(written.error().message, refused);

  // The patches cover every change a patch can make: adding, deleting, updating, and moving a file
  // out of writable work_ into notes_. The last one refuses only because of its destination.
  const std::vector<std::string> patches{
      "*** Begin Patch\n*** Add File: new.txt\n+x\n*** End Patch\n",
      "*** Begin Patch\n*** Delete File: todo.txt\n*** End Patch\n",
      "*** Begin Patch\n*** Update File: todo.txt\n@@\n-notes\n+changed\n*** End Patch\n",
      "*** Begin Patch\n*** Update File: " + work_ + "/w.txt\n*** Move to: " + notes_ +
          "/moved.txt\n@@\n-w\n+w\n*** End Patch\n",
  };
  test_support::write_file(work_ + "/w.txt", "w\n");
  for (const std::string& patch : patches) {
    auto applied = FileTools::apply_patch(patch, notes_, scope_);
    ASSERT_FALSE(applied) << patch;
    EXPECT_EQ(applied.error().code, "EACCES") << patch;
    EXPECT_EQ(applied.error().message, refused) << patch;
  }
  EXPECT_EQ(test_support::read_file(notes_ + "/todo.txt"), "notes\n");
  EXPECT_EQ(test_support::read_file(work_ + "/w.txt"), "w\n");
  EXPECT_FALSE(fs::exists(notes_ + "/new.txt"));
}

TEST_F(ScopeTest, PatchesApplyInsideAndNeverOutside) {
  test_support::write_file(work_ + "/a.txt", "one\n");
  // A single patch both updates a.txt and adds b/c.txt, creating the missing directory b.
  auto applied = FileTools::apply_patch(
      "*** Begin Patch\n*** Update File: a.txt\n@@\n-one\n+two\n*** Add File: b/c.txt\n+c\n*** End Patch\n", work_,
      scope_);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(test_support::read_file(work_ + "/a.txt"), "two\n");
  EXPECT_EQ(test_support::read_file(work_ + "/b/c.txt"), "c\n");

  // A relative symbolic link to a directory outside: the plan and the steps
  // reach it only through the kernel, which refuses.
  fs::create_symlink("../secret", work_ + "/out");
  // The link is relative, so "out/planted.txt" is only recognised as outside when it is resolved.
  // The failure must be the outside message, and no file may appear in secret.
  auto escaped =
      FileTools::apply_patch("*** Begin Patch\n*** Add File: out/planted.txt\n+x\n*** End Patch\n", work_, scope_);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, outside_message());
  EXPECT_FALSE(fs::exists(secret_ + "/planted.txt"));
}

// A directory on the way is swapped for a link to the outside while writes
// run: whichever the kernel sees, not one byte lands outside.
TEST_F(ScopeTest, DirectorySwappedForALinkNeverLetsAWriteOut) {
  const std::string sub = work_ + "/sub";
  fs::create_directory(sub);
  std::atomic<bool> stop{false};
  // Each round renames sub away, puts a link to secret in its place, removes that link and puts
  // the real directory back. At any moment sub is therefore a real directory, absent, or a link to
  // secret.
  std::thread swapper([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      // A step can fail when the writer has changed sub in between, for instance by creating it
      // while it was renamed away. Failures are ignored and the loop simply goes on.
      std::error_code ignored;
      fs::rename(sub, work_ + "/sub.real", ignored);
      fs::create_symlink(secret_, sub, ignored);
      fs::remove(sub, ignored);
      fs::rename(work_ + "/sub.real", sub, ignored);
    }
  });
  // Results are discarded because they depend on the interleaving. Only the state of secret
  // afterwards matters.
  for (int i = 0; i < 2000; ++i) (void)FileTools::write_file("sub/planted.txt", "PWNED", work_, scope_);
  stop = true;
  swapper.join();
  // Secret must still hold only its key, with the key's text intact, after all 2000 attempts.
  EXPECT_EQ(std::distance(fs::directory_iterator(secret_), fs::directory_iterator()), 1);
  EXPECT_EQ(test_support::read_file(secret_ + "/key"), "SECRET");
  // Once the swapping is over the same write lands where it belongs.
  ASSERT_TRUE(FileTools::write_file("sub/planted.txt", "fine", work_, scope_));
  EXPECT_EQ(test_support::read_file(sub + "/planted.txt"), "fine");
}

TEST_F(ScopeTest, ManagementFileOperationsAreConfined) {
  struct Case {
    std::string operation;
    json params;
    std::string message;
  };
  // Each case fails with EACCES: a relative climb out of work_, an absolute create outside, and a
  // replace inside the read-only folder. The last one gets the read-only message.
  const std::vector<Case> cases{
      {"file-read-complete", {{"path", "../secret/key"}, {"max_bytes", 100}}, outside_message()},
      {"file-write-atomic", {{"path", secret_ + "/new"}, {"content", "x"}, {"mode", "create"}}, outside_message()},
      {"file-write-atomic", {{"path", notes_ + "/todo.txt"}, {"content", "x"}, {"mode", "replace"}},
       "read-only folder: " + notes_},
  };
  for (const Case& c : cases) {
    // The arguments are the operation name, the working folder, the JSON parameters and the scope.
    auto result = management::file_io::execute(c.operation, work_, c.params, scope_);
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error().code, "EACCES") << c.operation;
    EXPECT_EQ(result.error().message, c.message) << c.operation;
  }
  // The filesystem operations are refused the same way. file-find fails on its path alone, with
  // the outside message.
  const std::vector<Case> filesystem_cases{
      {"directory-create", {{"path", notes_ + "/d"}}, "read-only folder: " + notes_},
      {"directory-create", {{"path", "../secret/d"}}, outside_message()},
      {"file-stat", {{"path", secret_ + "/key"}}, outside_message()},
      {"file-find", {{"path", secret_}, {"identity", {{"value", "unix:v1:1:2:3"}}}}, outside_message()},
  };
  for (const Case& c : filesystem_cases) {
    auto result = management::filesystem::execute(c.operation, work_, c.params, scope_);
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error().code, "EACCES") << c.operation;
    EXPECT_EQ(result.error().message, c.message) << c.operation;
  }

  // Inside, the same operations work, and a link on the way stays refused
  // as the safe operations refuse it.
  auto written = management::file_io::execute(
      "file-write-atomic", work_, {{"path", "w.txt"}, {"content", "hello"}, {"mode", "create"}}, scope_);
  ASSERT_TRUE(written) << written.error().message;
  auto read = management::file_io::execute("file-read-complete", work_, {{"path", "w.txt"}, {"max_bytes", 10}}, scope_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["content"], "hello");
  // The link's target is inside work_, yet file-read-complete refuses it with ELOOP.
  // FileTools::read_file_text, by contrast, followed link-in above.
  fs::create_symlink("w.txt", work_ + "/w-link");
  auto linked =
      management::file_io::execute("file-read-complete", work_, {{"path", "w-link"}, {"max_bytes", 10}}, scope_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "ELOOP");
  auto stat = management::filesystem::execute("file-stat", work_, {{"path", "w.txt"}}, scope_);
  ASSERT_TRUE(stat) << stat.error().message;
  EXPECT_EQ((*stat)["type"], "file");
  // A relative directory path inside work_ is created there.
  auto created = management::filesystem::execute("directory-create", work_, {{"path", "made"}}, scope_);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(fs::is_directory(work_ + "/made"));
}

// AGENTS.md instructions: only those of the allowed folders are offered or read.
TEST_F(ScopeTest, AgentsInstructionsStayInTheAllowedFolders) {
  // root_ is work_'s parent, so the outer AGENTS.md sits in an ancestor folder that the scope does
  // not include.
  test_support::write_file(root_ + "/AGENTS.md", "outer\n");
  test_support::write_file(work_ + "/AGENTS.md", "inner\n");
  // "up" leads back to root_, so "up/AGENTS.md" reaches the outer file only through a link.
  fs::create_symlink(root_, work_ + "/up");
  auto outer = tools::agents::execute("computer.Directory.agents_read", {{"path", "up/AGENTS.md"}}, work_, scope_);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message, outside_message());
  auto inner = tools::agents::execute("computer.Directory.agents_read", {{"path", "AGENTS.md"}}, work_, scope_);
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ((*inner)["body"], "inner\n");
  // Discovery from work_ offers only work_'s own file. It does not climb to root_'s copy, even
  // though root_ is the parent folder.
  auto found = tools::agents::execute("computer.Directory.agents_discover", json::object(), work_, scope_);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ((*found)["candidates"].size(), 1u) << found->dump();
  EXPECT_EQ((*found)["candidates"][0]["path"], work_ + "/AGENTS.md");
}

// There is no openat2 check here, so the scope file tests run on any kernel.
class ScopeFileTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
};

TEST_F(ScopeFileTest, SavedScopeLoadsBackPrivately) {
  const std::string home = temp_ / "home";
  fs::create_directory(home);
  // With no saved file, load succeeds and yields a scope that does not confine.
  EXPECT_FALSE(file::load(home)->confined());
  // The folders need not exist for saving and loading.
  Scope scope({Folder{"/srv/a", false}, Folder{"/srv/b", true}});
  ASSERT_TRUE(file::save(home, scope));
  auto loaded = file::load(home);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->folders(), scope.folders());
  struct stat st{};
  ASSERT_EQ(::stat(file::path(home).c_str(), &st), 0);
  // Only the owner may read or write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A damaged scope is never taken for a shorter one, or for none.
TEST_F(ScopeFileTest, DamagedFilesAreErrorsNamingTheFile) {
  const std::string home = temp_ / "home";
  fs::create_directory(home);
  // Builds 65 entries, "/d0" to "/d64", each a plain absolute path. The list must be refused for
  // its length.
  std::string many = R"({"folders":[)";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"path":"/d)" + std::to_string(i) + R"("})";
  many += "]}";
  // The damaged cases, in order: truncated JSON, folders given as an object, a relative path, a
  // path containing "..", a non-boolean readOnly, a folder nested inside another, too many
  // folders, and a file one byte over kMaxBytes.
  const std::vector<std::string> damaged{
      "{",
      R"({"folders":{}})",
      R"({"folders":[{"path":"relative"}]})",
      R"({"folders":[{"path":"/a/../b"}]})",
      R"({"folders":[{"path":"/a","readOnly":"yes"}]})",
      R"({"folders":[{"path":"/a"},{"path":"/a/b"}]})",
      many,
      std::string(file::kMaxBytes + 1, ' '),
  };
  for (const std::string& text : damaged) {
    // Each file is set back to 0600, the mode a saved file has, so that only its content differs
    // from a good file.
    test_support::write_file(file::path(home), text);
    ::chmod(file::path(home).c_str(), 0600);
    auto loaded = file::load(home);
    ASSERT_FALSE(loaded) << text.substr(0, 60);
    // Every error begins with the scope file's path, whatever went wrong inside it.
    EXPECT_TRUE(loaded.error().starts_with(file::path(home))) << loaded.error();
  }
}

}  // namespace
}  // namespace computer::scope
