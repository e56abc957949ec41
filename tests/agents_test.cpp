/*
 * Tests the two AGENTS tool operations, called through execute, plus the path resolver behind
 * them. Discovery starts from the working directory, or from a target file's parent directory, and
 * walks up through its ancestors. It lists usable AGENTS.md files outermost first as candidates,
 * and reports unusable ones as issues. Reading returns one AGENTS.md body together with its
 * canonical path and scope. The small helpers below create directories and links, wrap execute,
 * and filter results down to the temporary directory, so that files elsewhere on the machine
 * cannot change what a test sees.
 */
#include "tools/agents.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "support/test_support.h"
#include "support/unprivileged.h"
#include "sys_error.h"

namespace computer::tools::agents {
namespace {

using nlohmann::json;
using test_support::TempDir;

// An ASSERT inside a void helper returns only from the helper, so the failure is recorded but the
// calling test keeps running.
void make_dir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Gives the same text that SysError produces for an errno value, so expectations match what the
// tool reports for that code.
std::string os_message(int os_code) { return SysError::from_errno(os_code).message(); }

// `directory` followed by `levels` components "d".
std::string nested(std::string directory, int levels) {
  // For example, nested("/r", 2) yields "/r/d/d".
  for (int i = 0; i < levels; ++i) directory += "/d";
  return directory;
}

// The default empty object carries no target_file, so discovery starts from working_directory
// itself.
ToolResult<json> discover(const std::string& working_directory, json args = json::object()) {
  return execute(kAgentsDiscover, args, working_directory);
}

ToolResult<json> read_agents(const std::string& working_directory, const std::string& path) {
  return execute(kAgentsRead, json{{"path", path}}, working_directory);
}

// Candidates and issues outside the test directory (an AGENTS.md in /tmp or
// in / on the machine running the tests) are left out of comparisons.
json inside(const json& entries, const std::string& root) {
  json kept = json::array();
  for (const json& entry : entries) {
    // The appended slash keeps a sibling such as root + "x" out. With root "/tmp/abc",
    // "/tmp/abc/AGENTS.md" is kept, while "/tmp/AGENTS.md" and "/tmp/abcd/AGENTS.md" are dropped.
    // Issues also carry a "path" member, so this works for both lists.
    if (entry["path"].get<std::string>().starts_with(root + "/")) kept.push_back(entry);
  }
  return kept;
}

// One candidate pairs the file with the directory it governs, its scope.
json candidate(const std::string& scope) {
  return json{{"path", scope + "/AGENTS.md"}, {"scope", scope}};
}

json issue(const std::string& message, const std::string& path) {
  return json{{"message", message}, {"path", path}};
}

TEST(AgentsDiscover, ListsFilesFromOutermostToStartDirectory) {
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/b");
  make_dir(root / "a/b/c");
  test_support::write_file(root / "AGENTS.md", "outer");
  test_support::write_file(root / "a/b/AGENTS.md", "inner");

  // Neither c nor a holds an AGENTS.md, so only root and a/b appear, in that outermost-first
  // order.
  auto result = discover(root / "a/b/c");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("directory"), root / "a/b/c");
  EXPECT_EQ(inside(result->at("candidates"), root.path()),
            json::array({candidate(root.path()), candidate(root / "a/b")}));
  EXPECT_EQ(inside(result->at("issues"), root.path()), json::array());
  // Index 1 means "candidates" comes straight after the opening brace, before "directory" and
  // "issues".
  EXPECT_EQ(result->dump().find("\"candidates\""), 1u);  // keys in ascending order
}

TEST(AgentsDiscover, MissingTargetDirectoryStillListsExistingAncestors) {
  TempDir root;
  make_dir(root / "a");
  test_support::write_file(root / "AGENTS.md", "outer");
  test_support::write_file(root / "a/AGENTS.md", "inner");

  // The same missing target is written three ways: relative, absolute, and with "." and ".." that
  // resolve lexically. Each should give the same result.
  for (json target : {json("new/deeper/file.txt"), json(root / "a/new/deeper/file.txt"),
                      json("./new/x/../deeper/file.txt")}) {
    auto result = discover(root / "a", {{"target_file", target}});
    ASSERT_TRUE(result) << target << ": " << result.error().message;
    // The reported directory is the target's parent, even though it does not exist on disk.
    EXPECT_EQ(result->at("directory"), root / "a/new/deeper") << target;
    EXPECT_EQ(inside(result->at("candidates"), root.path()),
              json::array({candidate(root.path()), candidate(root / "a")}))
        << target;
  }

  // A null target is the same as none.
  auto none = discover(root / "a", {{"target_file", nullptr}});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->at("directory"), root / "a");
}

TEST(AgentsDiscover, StopsAfter128DirectoriesWithOneDepthIssue) {
  struct Case {
    int existing;  // levels of directories on disk
    int missing;   // further levels named by the target file only
  };
  // Both cases reach level 200, either fully on disk or as 120 real levels plus 80 named only by
  // the target, so the expectations are identical.
  for (Case c : {Case{200, 0}, Case{120, 80}}) {
    TempDir root;
    std::string directory = root.path();
    for (int level = 1; level <= c.existing; ++level) {
      directory += "/d";
      make_dir(directory);
    }
    // Level 72 is the 129th directory counted from level 200.
    test_support::write_file(nested(root.path(), 72) + "/AGENTS.md", "omitted");
    // Counting from level 200 as the first, level 73 is the 128th and last directory inspected.
    // Its file is the only candidate, and the depth issue names level 72.
    test_support::write_file(nested(root.path(), 73) + "/AGENTS.md", "outermost");
    // Within the inspected range, a symlinked AGENTS.md is an issue, not a candidate. In the
    // expected list it comes after the depth issue.
    make_link("elsewhere", nested(root.path(), 100) + "/AGENTS.md");

    json args = json::object();
    // For example, with 80 missing levels this is "./d/…/d/file.txt" relative to level 120, so the
    // parent is level 200.
    if (c.missing > 0) args["target_file"] = nested(".", c.missing) + "/file.txt";
    auto result = discover(directory, args);
    ASSERT_TRUE(result) << result.error().message;

    EXPECT_EQ(result->at("directory"), nested(root.path(), 200)) << c.existing;
    // The walk stops long before root or its ancestors, so nothing outside the test directory can
    // appear and inside() is not needed.
    EXPECT_EQ(result->at("candidates"), json::array({candidate(nested(root.path(), 73))}))
        << c.existing;
    EXPECT_EQ(result->at("issues"),
              json::array({issue("AGENTS ancestor depth exceeds 128; outer scopes omitted",
                                 nested(root.path(), 72)),
                           issue("AGENTS.md is a symbolic link",
                                 nested(root.path(), 100) + "/AGENTS.md")}))
        << c.existing;
  }
}

TEST(AgentsDiscover, ReportsUnusableFilesAsIssues) {
  TempDir root;
  struct Case {
    const char* name;
    void (*make)(const std::string& file);
    const char* message;  // nullptr: a candidate
  };
  // Each case gets its own subdirectory holding one AGENTS.md of one kind. The message is the
  // issue it must produce, or nullptr when it must be a candidate.
  const Case cases[] = {
      {"link", [](const std::string& f) { make_link("../regular/AGENTS.md", f); },
       "AGENTS.md is a symbolic link"},
      {"dangling", [](const std::string& f) { make_link("nowhere", f); },
       "AGENTS.md is a symbolic link"},
      {"directory", [](const std::string& f) { make_dir(f); }, "AGENTS.md is not a regular file"},
      {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       "AGENTS.md is not a regular file"},
      {"write-only", [](const std::string& f) {
         test_support::write_file(f, "x");
         // Mode 0200 grants the owner write but not read, which yields the permission issue.
         ASSERT_EQ(::chmod(f.c_str(), 0200), 0);
       }, "AGENTS.md has no read permission"},
      {"read-only", [](const std::string& f) {
         test_support::write_file(f, "x");
         // Read permission alone is enough for a candidate; a missing write bit does not matter.
         ASSERT_EQ(::chmod(f.c_str(), 0400), 0);
       }, nullptr},
      {"regular", [](const std::string& f) { test_support::write_file(f, "x"); }, nullptr},
  };
  // Every case is built before any discovery runs, so the "link" case points at the already
  // existing regular file. A link is an issue even when it leads to a readable file.
  for (const Case& c : cases) {
    std::string directory = root / c.name;
    make_dir(directory);
    c.make(directory + "/AGENTS.md");
  }
  for (const Case& c : cases) {
    std::string directory = root / c.name;
    auto result = discover(directory);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    json expected_candidates = json::array();
    json expected_issues = json::array();
    if (c.message) {
      expected_issues.push_back(issue(c.message, directory + "/AGENTS.md"));
    } else {
      expected_candidates.push_back(candidate(directory));
    }
    EXPECT_EQ(inside(result->at("candidates"), root.path()), expected_candidates) << c.name;
    EXPECT_EQ(inside(result->at("issues"), root.path()), expected_issues) << c.name;
  }
}

TEST(AgentsDiscover, UnreadableMetadataIsAnIssueWithTheSystemsMessage) {
  TempDir root;
  // The parent stays searchable, so the locked directory itself still resolves and is reported as
  // the directory.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  std::string locked = root / "locked";
  make_dir(locked);
  // With no permissions on locked, looking up locked/AGENTS.md fails with EACCES. That failure
  // becomes an issue carrying the system's message instead of failing the whole call.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  EXPECT_TRUE(test_support::holds_without_root([&] {
    auto result = discover(locked);
    return result && result->at("directory") == locked &&
           inside(result->at("candidates"), root.path()) == json::array() &&
           inside(result->at("issues"), root.path()) ==
               json::array({issue(os_message(EACCES), locked + "/AGENTS.md")});
  }));
}

TEST(AgentsDiscover, ReportsCanonicalPathsThroughSymbolicLinks) {
  TempDir root;
  make_dir(root / "real");
  make_dir(root / "real/sub");
  test_support::write_file(root / "real/AGENTS.md", "x");
  // A relative link target is resolved against the link's own directory, here root.
  make_link("real", root / "link");
  make_link(root / "real/sub", root / "sub-link");

  // The path goes through the link, yet both the directory and the candidate are reported under
  // real.
  auto through_directory = discover(root / "link/sub");
  ASSERT_TRUE(through_directory) << through_directory.error().message;
  EXPECT_EQ(through_directory->at("directory"), root / "real/sub");
  EXPECT_EQ(inside(through_directory->at("candidates"), root.path()),
            json::array({candidate(root / "real")}));

  // An existing target that is a link starts from where the link leads.
  test_support::write_file(root / "real/sub/file.txt", "x");
  make_link("real/sub/file.txt", root / "file-link");
  // "file-link" is resolved against the working directory root. Because it leads to
  // real/sub/file.txt, the start is real/sub, not root.
  auto through_target = discover(root.path(), {{"target_file", "file-link"}});
  ASSERT_TRUE(through_target) << through_target.error().message;
  EXPECT_EQ(through_target->at("directory"), root / "real/sub");
}

TEST(AgentsDiscover, FollowsDanglingLinksToWhereTheyWouldLead) {
  TempDir root;
  make_dir(root / "real");
  make_link("real/future/dir", root / "relative");        // relative to the link's directory
  make_link(root / "real/absolute", root / "absolute");
  // Relative to root/real, the target becomes root/real/missing/../up. "missing" does not exist,
  // so ".." cancels it lexically, giving root/real/up.
  make_link("../real/missing/../up", root / "real/dotted");
  make_link("chain-2", root / "chain-1");                  // chain-1 -> chain-2 -> chain-3 -> real/end
  make_link("chain-3", root / "chain-2");
  make_link("real/end", root / "chain-3");

  struct Case {
    const char* target;
    std::string directory;
  };
  const Case cases[] = {
      {"relative/x/file.txt", root / "real/future/dir/x"},
      {"absolute/file.txt", root / "real/absolute"},
      {"real/dotted/file.txt", root / "real/up"},
      {"chain-1/file.txt", root / "real/end"},
      {"chain-1/../file.txt", root.path()},  // the target is resolved lexically first
  };
  // For example, "chain-1/file.txt" follows three links to real/end, which does not exist, and
  // that missing directory is reported.
  for (const Case& c : cases) {
    auto result = discover(root.path(), {{"target_file", c.target}});
    ASSERT_TRUE(result) << c.target << ": " << result.error().message;
    EXPECT_EQ(result->at("directory"), c.directory) << c.target;
  }
}

// The second argument acts as the link depth already used. With kMaxLinkDepth - 3, exactly three
// follows fit; with kMaxLinkDepth - 2 the third follow goes over the limit.
TEST(AgentsCanonical, CountsEveryFollowedLinkAgainstTheLimit) {
  TempDir root;
  make_link("two", root / "one");
  make_link("three", root / "two");
  make_link("missing", root / "three");

  // Following one -> two -> three -> missing takes three levels.
  auto within = canonical_or_normalized_inner(root / "one", kMaxLinkDepth - 3);
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(*within, root / "missing");

  // Both depths fail with the tool's own message, not the system's loop error.
  for (std::size_t depth : {kMaxLinkDepth - 2, kMaxLinkDepth + 1}) {
    auto beyond = canonical_or_normalized_inner(root / "one", depth);
    ASSERT_FALSE(beyond) << depth;
    EXPECT_EQ(beyond.error(), ToolError::failed("too many target symbolic links")) << depth;
  }
  // A path without dangling links is fine at the deepest level.
  auto plain = canonical_or_normalized_inner(root / "new/file", kMaxLinkDepth);
  ASSERT_TRUE(plain) << plain.error().message;
  // The limit is checked only when a link is followed, so no link means no failure even at
  // kMaxLinkDepth.
  EXPECT_EQ(*plain, root / "new/file");
}

TEST(AgentsCanonical, LoopsAndLongChainsFailWithTheSystemsLoopError) {
  TempDir root;
  make_link("loop-b", root / "loop-a");
  make_link("loop-a", root / "loop-b");
  // link-i -> link-(i+1); the last one dangles. 30 links stay within the
  // system's own limit on following links everywhere, 50 exceed it.
  for (int i = 0; i < 50; ++i) {
    make_link("link-" + std::to_string(i + 1), root / ("link-" + std::to_string(i)));
  }

  // From link-20, thirty links lead to the dangling link-50, and that name becomes the directory.
  auto within = discover(root.path(), {{"target_file", "link-20/file.txt"}});
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->at("directory"), root / "link-50");

  // A two-link loop never resolves, and link-0 needs fifty follows. Both surface as the system's
  // ELOOP message rather than the tool's link-limit message.
  for (const char* target : {"loop-a/file.txt", "loop-a/sub/file.txt", "link-0/file.txt"}) {
    auto result = discover(root.path(), {{"target_file", target}});
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error(), ToolError::failed(os_message(ELOOP))) << target;
  }
}

TEST(AgentsCanonical, MissingComponentsAreAppendedLexically) {
  TempDir root;
  make_dir(root / "a");
  make_link("a", root / "to-a");
  struct Case {
    std::string path;
    std::string expected;
  };
  // Missing components are joined lexically after the deepest existing prefix. In the last case,
  // ".." cancels "new" and the second ".." climbs above root.
  const Case cases[] = {
      {root / "to-a", root / "a"},
      {root / "to-a/new/./x", root / "a/new/x"},
      {root / "a/new/../other", root / "a/other"},
      {root / "new/../../up", files::parent_of(root.path()) + "/up"},
  };
  for (const Case& c : cases) {
    // Depth 0 means no links have been followed yet.
    auto result = canonical_or_normalized_inner(c.path, 0);
    ASSERT_TRUE(result) << c.path << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.path;
  }
  // A relative name that does not exist is not joined lexically; it fails with "cannot resolve
  // path".
  auto relative = canonical_or_normalized_inner("no-such-name-for-agents-test", 0);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), ToolError::failed("cannot resolve path"));
}

TEST(AgentsRead, ReturnsBodyWithCanonicalPathAndScope) {
  TempDir root;
  make_dir(root / "project");
  // The body includes a multibyte UTF-8 sequence and must come back byte for byte.
  test_support::write_file(root / "project/AGENTS.md", "Use tabs.\n\xE4\xB8\xAD\n");
  make_link("project", root / "link");

  // The three spellings are through a directory link, absolute, and dotted through a nonexistent
  // "sub" that ".." cancels. All must report the canonical project path and scope.
  for (std::string path : {std::string("link/AGENTS.md"), root / "project/AGENTS.md",
                           std::string("project/./sub/../AGENTS.md")}) {
    auto result = read_agents(root.path(), path);
    ASSERT_TRUE(result) << path << ": " << result.error().message;
    EXPECT_EQ(*result, (json{{"body", "Use tabs.\n\xE4\xB8\xAD\n"},
                             {"path", root / "project/AGENTS.md"},
                             {"scope", root / "project"}}))
        << path;
  }
}

// The size limit is inclusive: exactly kMaxBytes is read in full, and one byte more is refused.
TEST(AgentsRead, ReadsUpToExactly64KiB) {
  TempDir root;
  make_dir(root / "limit");
  make_dir(root / "over");
  test_support::write_file(root / "limit/AGENTS.md", std::string(kMaxBytes, 'a'));
  test_support::write_file(root / "over/AGENTS.md", std::string(kMaxBytes + 1, 'a'));

  auto at_limit = read_agents(root.path(), "limit/AGENTS.md");
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->at("body").get<std::string>().size(), kMaxBytes);

  auto over = read_agents(root.path(), "over/AGENTS.md");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ToolError::failed("AGENTS.md exceeds 64 KiB"));
}

TEST(Agents, FailuresCarryTheirCodeAndMessage) {
  TempDir root;
  make_dir(root / "dir");
  make_dir(root / "dir/AGENTS.md");
  make_dir(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo/AGENTS.md").c_str(), 0644), 0);
  make_dir(root / "latin1");
  test_support::write_file(root / "latin1/AGENTS.md", "caf\xE9");
  make_dir(root / "linked");
  test_support::write_file(root / "dir/real.md", "x");
  make_link("../dir/real.md", root / "linked/AGENTS.md");
  test_support::write_file(root / "file.txt", "x");

  struct Case {
    std::string_view tool;
    json args;
    std::string working_directory;
    std::string code;
    std::string message;
  };
  const std::string wd = root.path();
  const std::string failed = "execution_failed";
  // "execution_failed" marks the tool's own validation failures, while an errno name marks
  // system-level ones. Read refuses a linked AGENTS.md with ELOOP, whereas discovery reports such
  // a link as an issue.
  const Case cases[] = {
      {"computer.Directory.read_file", {{"path", "AGENTS.md"}}, wd, failed,
       "not an AGENTS operation"},
      {kAgentsRead, {{"path", "AGENTS.md"}}, "relative/dir", "EINVAL",
       "working directory must be absolute"},
      {kAgentsRead, json::object(), wd, failed, "path must be a string"},
      {kAgentsRead, {{"path", 5}}, wd, failed, "path must be a string"},
      {kAgentsRead, {{"path", std::string("a\0b/AGENTS.md", 13)}}, wd, "EINVAL",
       "path must be nonempty and contain no NUL"},
      {kAgentsRead, {{"path", "agents.md"}}, wd, failed,
       "agents_read only accepts basename AGENTS.md"},
      {kAgentsRead, {{"path", "AGENTS.md.bak"}}, wd, failed,
       "agents_read only accepts basename AGENTS.md"},
      {kAgentsRead, {{"path", "/"}}, wd, failed, "agents_read only accepts basename AGENTS.md"},
      {kAgentsRead, {{"path", "missing/AGENTS.md"}}, wd, "ENOENT", os_message(ENOENT)},
      {kAgentsRead, {{"path", "dir/AGENTS.md"}}, wd, failed, "AGENTS.md is not a regular file"},
      {kAgentsRead, {{"path", "fifo/AGENTS.md"}}, wd, failed, "AGENTS.md is not a regular file"},
      {kAgentsRead, {{"path", "latin1/AGENTS.md"}}, wd, failed, "AGENTS.md is not valid UTF-8"},
      {kAgentsRead, {{"path", "linked/AGENTS.md"}}, wd, "ELOOP", "symlinks are not followed"},
      {kAgentsDiscover, {{"target_file", ""}}, wd, failed,
       "target_file must be a non-empty string"},
      {kAgentsDiscover, {{"target_file", 5}}, wd, failed,
       "target_file must be a non-empty string"},
      {kAgentsDiscover, {{"target_file", json::array({"a"})}}, wd, failed,
       "target_file must be a non-empty string"},
      {kAgentsDiscover, {{"target_file", std::string("a\0b", 3)}}, wd, "EINVAL",
       "path must be nonempty and contain no NUL"},
      {kAgentsDiscover, {{"target_file", "/"}}, wd, failed, "target_file has no parent"},
      {kAgentsDiscover, {{"target_file", "file.txt/inner.txt"}}, wd, "ENOTDIR",
       os_message(ENOTDIR)},
      {kAgentsDiscover, json::object(), root / "file.txt", failed,
       "AGENTS scope is not a directory"},
  };
  for (const Case& c : cases) {
    // Every case must fail, and both the code and the message must match.
    auto result = execute(c.tool, c.args, c.working_directory);
    ASSERT_FALSE(result) << c.tool << " " << c.args.dump();
    EXPECT_EQ(result.error(), ToolError::make(c.code, c.message)) << c.tool << " " << c.args.dump();
  }
}

TEST(Agents, PathsThatAreNotUtf8AreRefusedByName) {
  TempDir root;
  std::string directory = root / "caf\xE9";
  make_dir(directory);
  test_support::write_file(directory + "/AGENTS.md", "x");
  // The message shows the directory name with the invalid byte replaced, so the error text is
  // itself valid UTF-8.
  const std::string expected = "path is not valid UTF-8: " + root / "caf\xEF\xBF\xBD";

  auto discovered = discover(directory);
  ASSERT_FALSE(discovered);
  EXPECT_EQ(discovered.error(), ToolError::failed(expected));

  // Reading is refused too: the request "AGENTS.md" is fine, but the directory it resolves into is
  // not UTF-8.
  auto read = read_agents(directory, "AGENTS.md");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ToolError::failed(expected));
}

}  // namespace
}  // namespace computer::tools::agents
