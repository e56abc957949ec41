#include "canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tools/execution_ledger.h"

namespace {

using computer::canonical_json::double_text;
using computer::canonical_json::strict_text;
using computer::canonical_json::text;
using nlohmann::json;

struct Case {
  std::string source;     // JSON text as the server would send it
  std::string canonical;  // expected canonical text
};

// Parsed from text, so that each number keeps the kind the parser gave it.
TEST(CanonicalJson, ParsedValuesHaveOneSpelling) {
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {" false ", "false"},
      // Integers: plain decimal, whatever their size.
      {"0", "0"},
      {"7", "7"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Doubles: shortest round-trip digits in one of four layouts.
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"5.0", "5.0"},
      {"5e0", "5.0"},
      {"1E2", "100.0"},
      {"-1.5", "-1.5"},
      {"12.34", "12.34"},
      {"0.1", "0.1"},
      {"1e15", "1000000000000000.0"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"1e16", "1e16"},
      {"12345678901234567.0", "1.2345678901234568e16"},
      {"123456789012345.6", "123456789012345.6"},
      {"0.001234", "0.001234"},
      {"0.00001", "0.00001"},
      {"0.000012", "0.000012"},
      {"1e-6", "1e-6"},
      {"1e-7", "1e-7"},
      {"1.234e-7", "1.234e-7"},
      {"-2.5e-10", "-2.5e-10"},
      // One past the largest unsigned 64-bit integer is a double.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"5e-324", "5e-324"},
      // Strings: short escapes, \u00XX for other controls, everything else as is.
      {R"("a\"b\\c")", R"("a\"b\\c")"},
      {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {R"("\u0000\u0001\u001f\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {R"("x\/y")", R"("x/y")"},
      {R"("\u007f")", "\"\x7f\""},
      {R"("\u00e9\u65e5\ud83d\ude00")", "\"é日😀\""},
      {"\"é日😀\"", "\"é日😀\""},
      // Containers: no whitespace, members in byte order of their keys.
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {R"({"b": 1, "a": [true, null, "x/y"]})", R"({"a":[true,null,"x/y"],"b":1})"},
      {R"({"é": 1, "ab": 2, "a": 3, "B": 4, "": 5})", R"({"":5,"B":4,"a":3,"ab":2,"é":1})"},
      {R"({"z": {"y": [1, {"d": 2.50, "c": "\n"}], "x": {}}, "a": [[], [[]]]})",
       R"({"a":[[],[[]]],"z":{"x":{},"y":[1,{"c":"\n","d":2.5}]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(json::parse(c.source)), c.canonical) << c.source;
    EXPECT_EQ(strict_text(json::parse(c.source)), c.canonical) << c.source;
  }
}

TEST(CanonicalJson, DoubleLayoutsAtTheirBoundaries) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53, 16 digits
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1e21, "1e21"},
      {-1e-7, "-1e-7"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(double_text(value), expected) << expected;
  }
}

// Whatever the value, its canonical text reads back to the same double.
TEST(CanonicalJson, DoubleTextReadsBackExactly) {
  std::mt19937_64 random(20240101);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string written = double_text(value);
    double read = std::strtod(written.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&read, &value, sizeof value), 0) << written;
  }
}

TEST(CanonicalJson, NumberKindChangesTheText) {
  EXPECT_NE(text(json::parse("1")), text(json::parse("1.0")));
  EXPECT_NE(text(json::parse("-1")), text(json::parse("-1.0")));
  // A value built in code keeps its kind too.
  EXPECT_EQ(text(json{{"n", 3}, {"u", 3u}, {"d", 3.0}}), R"({"d":3.0,"n":3,"u":3})");
}

TEST(CanonicalJson, FingerprintIsTheDigestOfTheCanonicalText) {
  namespace ledger = computer::tools::execution_ledger;
  const std::pair<json, const char*> cases[] = {
      {json::parse(R"({"b":1,"a":[true,null,"x/y"]})"),
       "278ce3971035487a35626502e8cc490b5eec89ba2ab39fe3a810fcd4dc70f70f"},
      {json(), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},
      {json::parse(R"({"k":"\u00e9\n"})"),
       "6cf13b25d56e51ac3d993b33708e8d5c66dd0cd6f8c945b7861662b6c2e29bd7"},
  };
  for (const auto& [value, digest] : cases) {
    EXPECT_EQ(ledger::fingerprint(value), digest) << value.dump();
  }
  // Member order and whitespace of the source do not matter; values do.
  EXPECT_EQ(ledger::fingerprint(json::parse(R"({ "a" : 1, "b" : [2] })")),
            ledger::fingerprint(json::parse(R"({"b":[2],"a":1})")));
  EXPECT_NE(ledger::fingerprint(json::parse(R"({"a":1})")),
            ledger::fingerprint(json::parse(R"({"a":1.0})")));
  EXPECT_NE(ledger::fingerprint(json::parse(R"({"a":"1"})")),
            ledger::fingerprint(json::parse(R"({"a":1})")));
}

TEST(CanonicalJson, InvalidUtf8IsReplacedOrRefused) {
  json value = {{"k", std::string("a\xff"
                                  "b")}};
  EXPECT_EQ(text(value),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\"}");
  auto strict = strict_text(value);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "invalid UTF-8 byte at index 1: 0xFF");

  json bad_key = {{std::string("\xc3"), 1}};
  EXPECT_FALSE(strict_text(bad_key).has_value());
}

TEST(CanonicalJson, DeepNestingDoesNotExhaustTheStack) {
  constexpr int kDepth = 200'000;
  std::string source(kDepth, '[');
  source.append(kDepth, ']');
  json value = json::parse(source);
  EXPECT_EQ(text(value), source);
}

}  // namespace
