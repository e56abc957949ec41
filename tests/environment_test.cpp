#include "environment.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "timestamp.h"

namespace {

namespace environment = computer::environment;
namespace protocol = computer::protocol;
namespace timestamp = computer::timestamp;

// Sets (or unsets, for nullopt) HOME for one test and restores it afterwards.
class ScopedHome {
 public:
  // Saves HOME before changing it, so the destructor brings back the exact earlier state,
  // including HOME being unset.
  explicit ScopedHome(const std::optional<std::string>& value) : saved_(environment::var_os("HOME")) { set(value); }
  ~ScopedHome() { set(saved_); }
  // Copying is deleted so that only one object restores a given saved value.
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  // setenv's last argument 1 overwrites an existing HOME. nullopt removes HOME entirely.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST(EnvironmentReport, HomeDirectoryIsHomeOnlyWhenUsable) {
  test_support::TempDir temp;
  const std::string absolute = temp.path();
  // Unset, empty and relative values, and a path with a byte that is not valid UTF-8, are all
  // reported as null. Absolute paths are reported as given, even ones that do not exist, so
  // existence is not checked.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"relative/home", std::nullopt},
      {"./home", std::nullopt},
      {"/home/\xff", std::nullopt},
      {absolute, absolute},
      {absolute + "/", absolute + "/"},  // unchanged, not normalised
      {"/does/not/exist", "/does/not/exist"},
  };
  for (const auto& [home, expected] : cases) {
    ScopedHome scoped(home);
    // Streams the case's HOME, or "(unset)", so a failure names its input.
    EXPECT_EQ(environment::report().home_directory, expected) << (home ? *home : "(unset)");
  }
}

TEST(EnvironmentReport, ConstantsAndWireBytes) {
  ScopedHome scoped(std::string("/Users/ada"));
  const protocol::EnvironmentReport report = environment::report();
  EXPECT_EQ(report.revision, 1u);
  EXPECT_EQ(report.os, computer::platform::os_name());
  EXPECT_EQ(report.execution_kind, "native");
  EXPECT_EQ(report.shell, std::nullopt);
  EXPECT_EQ(report.path_style, "posix");
  // Pins the key order revision, os, execution_kind, shell, path_style, home_directory, and shows
  // shell written as null.
  EXPECT_EQ(*protocol::dump(report.to_json()),
            std::string(R"({"revision":1,"os":")") + computer::platform::os_name() +
                R"(","execution_kind":"native","shell":null,"path_style":"posix","home_directory":"/Users/ada"})");
}

// Absent values appear as explicit nulls and are not left out of the JSON.
TEST(EnvironmentReport, ShellAndHomeAreWrittenAsNullWhenAbsent) {
  ScopedHome scoped(std::nullopt);
  auto text = protocol::dump(environment::report().to_json());
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find(R"("shell":null)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("home_directory":null)"), std::string::npos) << *text;
}

TEST(PlatformOsName, IsOneOfTheSupportedSystems) {
  const std::string name = computer::platform::os_name();
  EXPECT_TRUE(name == "macos" || name == "linux") << name;
}

TEST(Timestamp, FormatsUtcWithMilliseconds) {
  // Negative inputs, INT64_MIN among them, all give the epoch. 2000 and 2024 have a 29 February.
  // Year 10000 widens the year to five digits.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'000'000'000'123, "2001-09-09T01:46:40.123Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {-86'400'000, "1970-01-01T00:00:00.000Z"},
      {INT64_MIN, "1970-01-01T00:00:00.000Z"},
      {86'399'999, "1970-01-01T23:59:59.999Z"},
      {94'694'399'000, "1972-12-31T23:59:59.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'709'251'199'007, "2024-02-29T23:59:59.007Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 is no leap year
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [milliseconds, expected] : cases) {
    EXPECT_EQ(timestamp::format_iso8601(milliseconds), expected) << milliseconds;
  }
}

TEST(Timestamp, NowIsTheWallClock) {
  auto millis_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Readings taken just before and just after now_iso8601, to bracket its value.
  const std::string before = timestamp::format_iso8601(millis_now());
  const std::string now = timestamp::now_iso8601();
  const std::string after = timestamp::format_iso8601(millis_now());
  // Digits where the pattern has 'd', the other characters as they stand.
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddZ";
  // Checks the length first so the indexing below stays in range.
  ASSERT_EQ(now.size(), pattern.size()) << now;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    EXPECT_TRUE(pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(now[i])) != 0 : now[i] == pattern[i])
        << now;
  }
  // Same width (four-digit years), so text order is time order; a clock
  // stepped back between the readings proves nothing either way.
  if (before <= after) {
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
  }
}

}  // namespace
