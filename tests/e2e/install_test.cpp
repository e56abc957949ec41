// make install's rules: cmake --install into a throw-away prefix gives a
// stripped tavik-link that runs, and leaves the dev server out unless asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/test_support.h"

namespace {

using test_support::ProcessOutcome;
using test_support::TempDir;

// Runs cmake --install on the build directory with --strip and a single --component, so each call
// installs only that component's files into `prefix`, with PATH limited to system directories.
ProcessOutcome install(const std::string& prefix, const std::string& component) {
  return test_support::run_process({TAVIK_CMAKE,
                                    {"--install", TAVIK_BUILD_DIR, "--prefix", prefix, "--strip", "--component",
                                     component},
                                    {"PATH=/usr/local/bin:/usr/bin:/bin"},
                                    {}});
}

// Both installs share one prefix, so the dev server's absence must be checked before the second
// install, which adds it.
TEST(Install, GivesAStrippedWorkingBinaryAndTheDevServerOnlyWhenAsked) {
  TempDir prefix;
  ProcessOutcome installed = install(prefix.path(), "tavik-link");
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  std::string binary = prefix / "bin/tavik-link";
  ASSERT_TRUE(std::filesystem::exists(binary));
  EXPECT_FALSE(std::filesystem::exists(prefix / "bin/tavik-devserver"));

  // Runs the installed copy with an empty environment to check that it starts and reports its
  // name.
  ProcessOutcome version = test_support::run_process({binary, {"--version"}, {}, {}});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_THAT(version.out, testing::StartsWith("tavik-link "));

  // Stripped: neither a symbol table nor debug information is left.
  ProcessOutcome sections = test_support::run_process({"/usr/bin/readelf", {"-S", "-W", binary}, {}, {}});
  ASSERT_EQ(sections.exit_status, 0) << sections.err;
  EXPECT_THAT(sections.out, testing::Not(testing::HasSubstr(".symtab")));
  EXPECT_THAT(sections.out, testing::Not(testing::HasSubstr(".debug_info")));
  // The installed binary must also be smaller than the build's own TAVIK_LINK_BIN, showing that
  // stripping removed something.
  EXPECT_LT(std::filesystem::file_size(binary), std::filesystem::file_size(TAVIK_LINK_BIN));

  // A second install into the same prefix, this time of the devserver component.
  ProcessOutcome with_server = install(prefix.path(), "devserver");
  ASSERT_EQ(with_server.exit_status, 0) << with_server.err;
  EXPECT_TRUE(std::filesystem::exists(prefix / "bin/tavik-devserver"));
}

}  // namespace
