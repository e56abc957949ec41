// The ignore rules against git itself: each case builds a tree with ignore
// files, asks git which files it ignores, and compares with what our walker
// leaves out. git runs with HOME and XDG_CONFIG_HOME in the test's own
// directory, so the machine's configuration never leaks in.
#include "management/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "management/ignore_sources.h"
#include "management/walker.h"
#include "support/process.h"
#include "support/test_support.h"

namespace computer::management::ignore {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// One entry of a test tree. A path ending in '/' only makes that directory and its contents are
// not used; any other path becomes a file.
struct TreeFile {
  std::string path;      // relative; a trailing "/" makes a directory
  std::string contents;  // for files
};

// Creates every entry under root, making missing parent directories first. Entries can therefore
// come in any order: {"a/b/c", ""} creates a and a/b before writing the file.
void build_tree(const std::string& root, const std::vector<TreeFile>& files) {
  for (const TreeFile& file : files) {
    fs::path path = fs::path(root) / file.path;
    if (file.path.ends_with('/')) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    test_support::write_file(path.string(), file.contents);
  }
}

// A throwaway home for git. environment() gives the walker the same HOME and XDG_CONFIG_HOME
// (dir/xdg) that git() puts into git's environment, so both read the same global configuration and
// excludes files.
struct GitHome {
  TempDir dir;
  GitEnvironment environment() const { return GitEnvironment{dir.path(), dir.path() + "/xdg"}; }
};

// Runs /usr/bin/git in cwd with only the listed environment. GIT_CONFIG_NOSYSTEM keeps the
// system-wide configuration out, and the fixed PATH and LC_ALL=C keep the run independent of the
// caller's environment.
test_support::ProcessOutcome git(const GitHome& home, const std::string& cwd, std::vector<std::string> arguments) {
  return test_support::run_process({"/usr/bin/git",
                                    std::move(arguments),
                                    {"HOME=" + home.dir.path(), "XDG_CONFIG_HOME=" + home.dir.path() + "/xdg",
                                     "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin", "LC_ALL=C"},
                                    cwd});
}

// Splits the NUL-separated output of git's -z options into a set. A trailing NUL ends the last
// item without adding an empty one: "a\0b\0" gives {a, b}, and empty text gives an empty set.
std::set<std::string> split_nul(const std::string& text) {
  std::set<std::string> items;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    items.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Every file (and link) below `root`, relative to `relative_to`, .git left out.
std::set<std::string> all_files(const std::string& root, const std::string& relative_to) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Skipping the .git subtree keeps repository internals out of the comparison, since git never
    // lists them.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // is_directory follows links, so without the is_symlink test a link to a directory would be
    // dropped; the iterator does not descend into such links.
    if (it->is_symlink() || !it->is_directory()) files.insert(fs::relative(it->path(), relative_to).string());
  }
  return files;
}

// The files below `root` that our walker visits, relative to `relative_to`,
// .git left out.
std::set<std::string> walked_files(const std::string& root, const std::string& relative_to, const GitEnvironment& git) {
  std::set<std::string> files;
  // Hidden entries are walked and bulky directories are not pruned, so only the ignore rules leave
  // anything out. git carries the HOME and XDG locations used to find the global excludes.
  walk::Options options{.include_hidden = true, .prune_bulky = false, .git = git};
  auto walked = walk::walk(root, options, [&](const walk::Entry& entry) {
    // Entry paths are absolute, and dropping relative_to plus its slash makes them match git's
    // repository-relative output: with relative_to "/r", "/r/sub/a" becomes "sub/a".
    std::string relative(entry.path.substr(relative_to.size() + 1));
    // Only non-directories are kept, and anything under .git/ is dropped, as all_files does.
    if (entry.type != browse::EntryType::Directory && !relative.starts_with(".git/")) files.insert(relative);
    return walk::Next::Continue;
  });
  // A failed walk is reported, but the partial set is still returned so that the comparison shows
  // what was missed.
  EXPECT_TRUE(walked);
  return files;
}

// One scenario: the tree to build, where the walk starts, and optionally a ~/.gitconfig. The test
// always writes global-ignore ('*.global'), but git and the walker reach it only through a
// configuration that names it.
struct Case {
  const char* name;
  std::vector<TreeFile> tree;
  std::string walk_below = "";  // a subdirectory of the repository to walk from
  std::string global_config = "";  // text of HOME/.gitconfig
};

// Each case must make git ignore at least one file in the walked part; the test checks this after
// comparing.
std::vector<Case> cases() {
  return {
      {"negated file inside an ignored directory stays ignored",
       {{".gitignore", "dir/\n!dir/keep.txt\n"}, {"dir/a.txt", ""}, {"dir/keep.txt", ""}, {"other.txt", ""}}},
      {"negated file inside a directory whose contents are ignored comes back",
       {{".gitignore", "dir/*\n!dir/keep.txt\n"}, {"dir/a.txt", ""}, {"dir/keep.txt", ""}, {"dir/sub/x", ""}}},
      {"anchored pattern",
       {{".gitignore", "/root.txt\n"}, {"root.txt", ""}, {"sub/root.txt", ""}, {"sub/.gitignore", "/x\n"},
        {"sub/x", ""}, {"sub/deeper/x", ""}, {"x", ""}}},
      {"directory-only pattern",
       {{".gitignore", "dir/\n"}, {"a/dir/x", ""}, {"b/dir", "file named dir"}, {"dir/y", ""}}},
      {"leading double star",
       {{".gitignore", "**/x\n**/deep/y\n"}, {"x", ""}, {"a/x", ""}, {"a/b/x", ""}, {"a/xy", ""},
        {"deep/y", ""}, {"q/deep/y", ""}, {"q/deep/z", ""}}},
      {"inner double star",
       {{".gitignore", "a/**/b\n"}, {"a/b", ""}, {"a/x/b", ""}, {"a/x/y/b", ""}, {"c/a/b", ""}, {"a/bb", ""}}},
      {"trailing double star and stars that are not special",
       {{".gitignore", "abc/**\nfoo**bar\n"}, {"abc/x", ""}, {"abc/d/e", ""}, {"abcd/x", ""}, {"fooXbar", ""},
        {"foo/bar", ""}, {"fooYY/zbar", ""}}},
      {"escaped hash and bang",
       {{".gitignore", "\\#hash\n\\!bang\n#comment\n"}, {"#hash", ""}, {"!bang", ""}, {"#comment", ""},
        {"hash", ""}, {"bang", ""}}},
      {"trailing spaces trimmed unless escaped",
       {{".gitignore", "trail  \nspace\\ \ntab\t\n"}, {"trail", ""}, {"trail ", ""}, {"space ", ""},
        {"space", ""}, {"tab\t", ""}, {"tab", ""}}},
      {"nested ignore file overrides its parent",
       {{".gitignore", "*.log\n"}, {"a.log", ""}, {"sub/.gitignore", "!keep.log\n"}, {"sub/keep.log", ""},
        {"sub/other.log", ""}, {"sub/deeper/keep.log", ""}}},
      {"parent pattern still applies where the nested file says nothing",
       {{".gitignore", "*.tmp\n!important.tmp\n"}, {"sub/.gitignore", "important.tmp\n"}, {"important.tmp", ""},
        {"sub/important.tmp", ""}, {"sub/a.tmp", ""}}},
      {"ignore file inside an ignored directory is not read",
       {{".gitignore", "ig/\n"}, {"ig/.gitignore", "!x\n"}, {"ig/x", ""}}},
      {"wildcards and bracket expressions",
       {{".gitignore", "*.[oa]\nfoo?\n[!a]bc\nnum[[:digit:]]\nr[a-c]nge\n"},
        {"x.o", ""}, {"x.a", ""}, {"x.c", ""}, {"foo1", ""}, {"foo12", ""}, {"abc", ""}, {"xbc", ""},
        {"num7", ""}, {"numx", ""}, {"rbnge", ""}, {"rdnge", ""}}},
      {"pattern with a middle slash is relative to its file",
       {{"sub/.gitignore", "x/y\ndoc/*.txt\n"}, {"sub/x/y", ""}, {"sub/z/x/y", ""}, {"x/y", ""},
        {"sub/doc/a.txt", ""}, {"sub/doc/deeper/b.txt", ""}}},
      {"everything but directories",
       {{".gitignore", "*\n!*/\n!*.keep\n"}, {"a", ""}, {"b.keep", ""}, {"d/c", ""}, {"d/e.keep", ""}}},
      {"directory re-included by a later negation",
       {{".gitignore", "build*/\n!build-keep/\n"}, {"build-a/x", ""}, {"build-keep/y", ""}, {"build-file", ""}}},
      {"windows line ends",
       {{".gitignore", "crlf\r\n*.bak\r\n"}, {"crlf", ""}, {"a.bak", ""}, {"b.txt", ""}}},
      {"info/exclude",
       {{".git/info/exclude", "*.excl\n"}, {"a.excl", ""}, {"sub/b.excl", ""}, {"c.txt", ""}}},
      {"ignore file of the repository above the walked directory",
       {{".gitignore", "*.tmp\n/sub/anchored\n"}, {"sub/a.tmp", ""}, {"sub/anchored", ""}, {"sub/b.txt", ""},
        {"sub/deeper/anchored", ""}},
       "sub"},
      {"global excludes file named in the user's configuration",
       {{"x.global", ""}, {"y.txt", ""}, {"sub/z.global", ""}},
       "",
       "[user]\n\tname = t\n[core]\n\texcludesFile = ~/global-ignore\n"},
      {"info/exclude is asked before the global file",
       {{".git/info/exclude", "!keep.global\n"}, {"keep.global", ""}, {"other.global", ""}},
       "",
       "[core]\n\texcludesfile = \"~/global-ignore\" ; comment\n"},
  };
}

// For each case, git lists untracked ignored files using the standard sources: .gitignore files,
// info/exclude and the global excludes file. Our ignored set is everything on disk that the walker
// did not visit. Both sets are limited to the walked subtree and then compared.
TEST(Ignore, AgreesWithGitOnTrickyTrees) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    GitHome home;
    // git init runs first, so a case's .git/info/exclude is written into the .git directory that
    // init has already made.
    ASSERT_EQ(git(home, repo.path(), {"init", "-q"}).exit_status, 0);
    build_tree(repo.path(), c.tree);
    // The xdg directory exists but has no git/ignore, so the default global file is absent unless
    // a case's configuration names global-ignore.
    fs::create_directories(home.dir.path() + "/xdg");
    test_support::write_file(home.dir.path() + "/global-ignore", "*.global\n");
    if (!c.global_config.empty()) test_support::write_file(home.dir.path() + "/.gitconfig", c.global_config);

    // --others with --ignored lists untracked files that the ignore rules match, and -z separates
    // them with NUL.
    auto listed = git(home, repo.path(), {"ls-files", "--others", "--ignored", "--exclude-standard", "-z"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    std::set<std::string> git_ignored = split_nul(listed.out);

    // With walk_below the walk starts in that subdirectory while paths stay relative to the
    // repository root: "sub" compares the walker's sub/a.tmp with git's sub/a.tmp.
    std::string root = c.walk_below.empty() ? repo.path() : repo.path() + "/" + c.walk_below;
    std::set<std::string> all = all_files(root, repo.path());
    std::set<std::string> walked = walked_files(root, repo.path(), home.environment());
    std::set<std::string> ours;
    // Both inputs are sorted sets, as set_difference requires; the result is what exists on disk
    // but was not walked.
    std::set_difference(all.begin(), all.end(), walked.begin(), walked.end(), std::inserter(ours, ours.end()));
    std::set<std::string> expected;
    // git reports paths for the whole repository, so those outside the walked subtree are dropped
    // before the comparison.
    for (const std::string& path : git_ignored) {
      if (all.count(path) != 0) expected.insert(path);
    }
    EXPECT_EQ(ours, expected);
    EXPECT_FALSE(expected.empty()) << "a case where git ignores nothing tests little";
  }
}

// Checks the default global excludes file, $XDG_CONFIG_HOME/git/ignore. git confirms it first, and
// then the walker must agree.
TEST(Ignore, DefaultGlobalFileInTheConfigurationDirectory) {
  TempDir repo;
  GitHome home;
  ASSERT_EQ(git(home, repo.path(), {"init", "-q"}).exit_status, 0);
  build_tree(repo.path(), {{"a.xdg", ""}, {"b.txt", ""}});
  build_tree(home.dir.path(), {{"xdg/git/ignore", "*.xdg\n"}});
  auto listed = git(home, repo.path(), {"ls-files", "--others", "--ignored", "--exclude-standard", "-z"});
  ASSERT_EQ(split_nul(listed.out), std::set<std::string>{"a.xdg"});
  EXPECT_EQ(walked_files(repo.path(), repo.path(), home.environment()), std::set<std::string>{"b.txt"});

  // Without XDG_CONFIG_HOME the directory is ~/.config.
  GitEnvironment without_xdg{home.dir.path(), ""};
  // With XDG_CONFIG_HOME empty, the walker must read ~/.config/git/ignore ('*.txt') instead of
  // xdg/git/ignore ('*.xdg'). So a.xdg is now visited and b.txt is left out.
  build_tree(home.dir.path(), {{".config/git/ignore", "*.txt\n"}});
  EXPECT_EQ(walked_files(repo.path(), repo.path(), without_xdg), std::set<std::string>{"a.xdg"});
}

// Compares PatternList::match on single paths with git check-ignore. --no-index matches the rules
// alone, and -q reports only through the exit status: 0 ignored, 1 not ignored, 128 error.
TEST(Ignore, CheckIgnoreAgreesOnSinglePaths) {
  TempDir repo;
  GitHome home;
  ASSERT_EQ(git(home, repo.path(), {"init", "-q"}).exit_status, 0);
  const std::string rules = "*.log\n!keep.log\n/top\nlib/\ndocs/**/*.md\n\\!x\n";
  build_tree(repo.path(), {{".gitignore", rules}});
  // Parsed from the same text written to .gitignore, with the repository root as base, so anchored
  // and slashed patterns resolve from there.
  PatternList list = PatternList::parse(rules, repo.path());
  struct Probe {
    std::string path;
    bool directory;
  };
  // lib is probed both as a directory and as a file, which checks that the directory-only pattern
  // 'lib/' applies only to directories.
  const Probe probes[] = {{"a.log", false}, {"keep.log", false}, {"d/keep.log", false}, {"top", false},
                          {"d/top", false}, {"lib", true},       {"lib", false},        {"x/lib", true},
                          {"docs/a.md", false}, {"docs/x/y/a.md", false}, {"docs.md", false}, {"!x", false}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.path);
    std::string path = repo.path() + "/" + probe.path;
    // Each probe is created on disk, so git sees the same file or directory type that is passed to
    // match.
    fs::create_directories(fs::path(path).parent_path());
    if (probe.directory) {
      fs::create_directories(path);
    } else if (!fs::exists(path)) {
      test_support::write_file(path, "");
    }
    auto checked = git(home, repo.path(), {"check-ignore", "-q", "--no-index", probe.path});
    ASSERT_NE(checked.exit_status, 128) << checked.err;
    std::string name = fs::path(probe.path).filename().string();
    // match takes the absolute path, its last component and the directory flag. The two agree when
    // match gives Ignored exactly when check-ignore exited 0.
    EXPECT_EQ(list.match(path, name, probe.directory) == Match::Ignored, checked.exit_status == 0);
    // Removing each probe keeps it from affecting the next one. Without this, the lib directory
    // would still exist when lib is probed as a file, and no file would be written.
    fs::remove_all(path);
  }
}

// No repository here. In the same directory, .ignore overrides .gitignore: its !keep.x brings back
// a file that *.x hides, and only-ignore is hidden by .ignore alone. The ignore files themselves
// are visited.
TEST(Ignore, DotIgnoreTakesPrecedenceOverGitignore) {
  TempDir dir;
  build_tree(dir.path(), {{".gitignore", "*.x\n"}, {".ignore", "!keep.x\nonly-ignore\n"}, {"a.x", ""},
                          {"keep.x", ""}, {"only-ignore", ""}, {"b", ""}});
  GitHome home;
  EXPECT_EQ(walked_files(dir.path(), dir.path(), home.environment()),
            (std::set<std::string>{".gitignore", ".ignore", "b", "keep.x"}));
}

// No git init: a .gitignore in the parent of the walked directory still hides inner/a.skip.
TEST(Ignore, RulesApplyOutsideRepositoriesWithParentFiles) {
  TempDir dir;
  build_tree(dir.path(), {{".gitignore", "*.skip\n"}, {"inner/a.skip", ""}, {"inner/b", ""}});
  GitHome home;
  EXPECT_EQ(walked_files(dir.path() + "/inner", dir.path(), home.environment()), std::set<std::string>{"inner/b"});
}

// excludes_file_setting takes configuration text and a home directory. Per these cases, section
// and key names ignore case, a [core "sub"] section does not count, and quotes and trailing
// comments are stripped. A leading ~ expands to the home, and the last setting wins.
TEST(Ignore, ExcludesFileSettingIsReadLikeGit) {
  struct Setting {
    std::string config;
    std::optional<std::string> expected;
  };
  const Setting settings[] = {
      {"[core]\nexcludesFile = /a\n", "/a"},
      {"[CORE]\n  ExcludesFile=/b # comment\n", "/b"},
      {"[core]\nexcludesfile = \"/with space\"\n", "/with space"},
      {"[core]\nexcludesfile = ~/x\n[core]\nexcludesfile = /last\n", "/last"},
      {"[core]\nexcludesfile = ~/x\n", "/home/u/x"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n", std::nullopt},
      {"; only a comment\n", std::nullopt},
  };
  for (const Setting& setting : settings) {
    EXPECT_EQ(excludes_file_setting(setting.config, "/home/u"), setting.expected) << setting.config;
  }
}

}  // namespace
}  // namespace computer::management::ignore
