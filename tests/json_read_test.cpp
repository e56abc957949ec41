// Bounds on JSON read from the server and the disk.
#include "json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonDepth, NestingIsCountedOutsideStringsOnly) {
  using computer::json_read::nests_deeper_than;
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  const Case cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"({"a":{"b":[]}})", 3, false},
      {R"({"a":{"b":[{}]}})", 3, true},
      {R"(["[[[[", "\"[[[["])", 1, false},  // brackets and escaped quotes inside strings
      {R"(["\\", [[1]]])", 2, true},         // an escaped backslash ends before the quote
      {"[][][][]", 1, false},               // siblings do not add up
  };
  for (const Case& c : cases) EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper) << c.text;

  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto parsed = computer::json_read::parse_bounded(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "JSON nesting is deeper than 512 levels");
  EXPECT_FALSE(computer::json_read::parse_strict(deep));
  std::string limit = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(computer::json_read::parse_bounded(limit));
}

}  // namespace
