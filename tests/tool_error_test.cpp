/*
 * Tests how system errors become tool errors, and the JSON outcomes and UUIDs the tools layer
 * produces. ToolError::from picks a short code from a SysError's kind, falling back to
 * execution_failed, and builds its message from the system text plus " (os error N)". for_path
 * appends the path and shortens a few kinds to their description. The outcome helpers wrap a
 * result or an error into status objects whose keys come out sorted. The UUID tests check the
 * version 4 layout, the fallback byte source that mixes clock, counter and process id, and the
 * strict canonical-form check.
 */
#include "tools/error.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys_error.h"
#include "tools/random.h"

namespace {

using computer::ErrorKind;
using computer::SysError;
using computer::tools::ToolError;
namespace codes = computer::tools::codes;
namespace error = computer::tools::error;
namespace random = computer::tools::random;

// One errno to convert: name labels the test instance and code is the ToolError code expected for
// os_code.
struct ErrnoCase {
  const char* name;
  int os_code;
  const char* code;
};

// Lets gtest print a case by its errno name rather than as raw bytes in failure output.
void PrintTo(const ErrnoCase& errno_case, std::ostream* out) { *out << errno_case.name; }

class ErrnoConversion : public testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoConversion, CodeFollowsKindAndMessageIsSystemTextWithErrno) {
  const auto& [name, os_code, code] = GetParam();
  // The code comes from the error's kind, so different errno values can share a code, as EPERM
  // shares EACCES below.
  ToolError converted = ToolError::from(SysError::from_errno(os_code));
  EXPECT_EQ(converted.code, code) << name;
  EXPECT_EQ(converted.message,
            std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")");
}

// #os_code turns the macro argument into its name, so each instance is named ENOENT, EPERM and so
// on rather than by number.
#define ERRNO_CASE(os_code, code) ErrnoCase{#os_code, os_code, code}

// The name generator reuses the errno name, so every name in the list must be unique and a valid
// identifier, which errno macro names are.
INSTANTIATE_TEST_SUITE_P(
    EveryTableRowAndSomeOthers, ErrnoConversion,
    testing::Values(ERRNO_CASE(ENOENT, "ENOENT"), ERRNO_CASE(EACCES, "EACCES"),
                    ERRNO_CASE(EPERM, "EACCES"), ERRNO_CASE(EEXIST, "EEXIST"),
                    ERRNO_CASE(ENOTDIR, "ENOTDIR"), ERRNO_CASE(EISDIR, "EISDIR"),
                    ERRNO_CASE(ENOTEMPTY, "ENOTEMPTY"), ERRNO_CASE(EROFS, "EROFS"),
                    ERRNO_CASE(EINVAL, "EINVAL"), ERRNO_CASE(ENOSPC, "ENOSPC"),
                    ERRNO_CASE(EFBIG, "EFBIG"), ERRNO_CASE(EXDEV, "EXDEV"),
                    ERRNO_CASE(EMLINK, "EMLINK"),
                    // Kinds without a code of their own are general failures.
                    ERRNO_CASE(ELOOP, "execution_failed"), ERRNO_CASE(ENAMETOOLONG, "execution_failed"),
                    ERRNO_CASE(EDQUOT, "execution_failed"), ERRNO_CASE(EIO, "execution_failed"),
                    ERRNO_CASE(EAGAIN, "execution_failed"), ERRNO_CASE(EINTR, "execution_failed")),
    [](const testing::TestParamInfo<ErrnoCase>& info) { return std::string(info.param.name); });

#undef ERRNO_CASE

TEST(ToolErrorTest, NotFoundMessageHasTheSystemTextAndErrno) {
  // The literal text ties this check to a C library whose ENOENT is 2 and whose strerror text is
  // exactly this string.
  EXPECT_EQ(ToolError::from(SysError::from_errno(ENOENT)).message,
            "No such file or directory (os error 2)");
  EXPECT_EQ(SysError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(ToolErrorTest, UnknownErrnoStillHasADescription) {
  // 9999 is not a listed errno; the message must still have some text before the suffix, and the
  // kind falls back to execution_failed.
  std::string message = SysError::from_errno(9999).message();
  EXPECT_TRUE(message.ends_with(" (os error 9999)")) << message;
  EXPECT_GT(message.size(), std::string(" (os error 9999)").size());
  EXPECT_EQ(ToolError::from(SysError::from_errno(9999)).code, "execution_failed");
}

// Messages are made on the blocking pool's threads at the same time.
TEST(ToolErrorTest, MessagesAreRightWhenMadeOnManyThreads) {
  const int os_codes[] = {ENOENT, EACCES, EEXIST, ENOTDIR, 9999, 12345};
  std::vector<std::string> expected;
  // Expected texts are made once on this thread before any worker starts, so each thread is
  // compared with a single-threaded result.
  for (int os_code : os_codes) expected.push_back(SysError::from_errno(os_code).message());
  // An atomic count lets all threads record mismatches without a lock; the main thread checks it
  // once after every join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Adding t offsets each thread so they ask for different codes at the same moment; with 6
        // codes, thread 1 at i = 0 asks for EACCES.
        std::size_t pick = static_cast<std::size_t>(i + t) % std::size(os_codes);
        if (SysError::from_errno(os_codes[pick]).message() != expected[pick]) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ToolErrorTest, ProgramErrorsKeepTheirOwnText) {
  // A custom error keeps its own text verbatim, and only the kind picks the code: InvalidInput
  // gives EINVAL, while InvalidData has no code and gives execution_failed.
  ToolError invalid = ToolError::from(SysError::custom(ErrorKind::InvalidInput, "path must be nonempty"));
  EXPECT_EQ(invalid.code, "EINVAL");
  EXPECT_EQ(invalid.message, "path must be nonempty");

  ToolError other = ToolError::from(SysError::custom(ErrorKind::InvalidData, "bad bytes"));
  EXPECT_EQ(other.code, codes::kExecutionFailed);
  EXPECT_EQ(other.message, "bad bytes");
}

TEST(ToolErrorTest, LastOsErrorReadsErrno) {
  // errno is set right before the call so last_os_error reads this value; the literal 21 in the
  // expected message is EISDIR's number on this platform.
  errno = EISDIR;
  ToolError converted = ToolError::last_os_error();
  EXPECT_EQ(converted.code, "EISDIR");
  EXPECT_EQ(converted.message, std::string(std::strerror(EISDIR)) + " (os error 21)");
}

struct PathCase {
  SysError error;
  const char* code;
  std::string message;
};

TEST(ToolErrorTest, ForPathNamesThePath) {
  const PathCase cases[] = {
      {SysError::from_errno(ENOENT), "ENOENT", "No such file or directory: /a/b"},
      // EPERM has its own system text, but the kind's description is used.
      {SysError::from_errno(EPERM), "EACCES", "Permission denied: /a/b"},
      {SysError::from_errno(EACCES), "EACCES", "Permission denied: /a/b"},
      {SysError::from_errno(ENOTDIR), "ENOTDIR", "Not a directory: /a/b"},
      {SysError::from_errno(EISDIR), "EISDIR", "Is a directory: /a/b"},
      // Every other kind keeps the full description, errno included.
      {SysError::from_errno(EEXIST), "EEXIST",
       std::string(std::strerror(EEXIST)) + " (os error " + std::to_string(EEXIST) + "): /a/b"},
      {SysError::from_errno(ELOOP), "execution_failed",
       std::string(std::strerror(ELOOP)) + " (os error " + std::to_string(ELOOP) + "): /a/b"},
      {SysError::custom(ErrorKind::InvalidInput, "not a regular file"), "EINVAL",
       "not a regular file: /a/b"},
      {SysError::custom(ErrorKind::NotFound, "gone"), "ENOENT", "No such file or directory: /a/b"},
  };
  // NotFound, permission, not-a-directory and is-a-directory use the kind's short description,
  // even for a custom NotFound whose own text "gone" is dropped; other kinds keep their full
  // message, and ": /a/b" is appended in every case.
  for (const auto& [sys_error, code, message] : cases) {
    ToolError converted = ToolError::for_path(sys_error, "/a/b");
    EXPECT_EQ(converted.code, code) << message;
    EXPECT_EQ(converted.message, message);
  }
}

TEST(ToolErrorTest, DisplayTextIsTheMessageAlone) {
  // text() gives only the message, so a code such as file_conflict never reaches displayed text.
  ToolError error = ToolError::make("file_conflict", "the file changed");
  EXPECT_EQ(error.text(), "the file changed");
  EXPECT_EQ(ToolError::failed("boom").code, "execution_failed");
  EXPECT_EQ(ToolError::failed("boom").text(), "boom");
}

TEST(OutcomeTest, ObjectsHaveExactlyTheirKeysInByteOrder) {
  nlohmann::json result = {{"path", "/tmp/x"}, {"bytes", 3}};
  // dump() with no indent gives compact JSON, and object keys print sorted, so "result" and
  // "error" come before "status" whatever order they were set in.
  EXPECT_EQ(error::completed_outcome(result).dump(),
            R"({"result":{"bytes":3,"path":"/tmp/x"},"status":"completed"})");
  EXPECT_EQ(error::completed_outcome(nullptr).dump(), R"({"result":null,"status":"completed"})");
  EXPECT_EQ(error::completed_outcome("text").dump(), R"({"result":"text","status":"completed"})");
  EXPECT_EQ(error::uncertain_outcome("process ended while running").dump(),
            R"({"error":"process ended while running","status":"execution_uncertain"})");
  EXPECT_EQ(error::failed_outcome(ToolError::make("ENOENT", "No such file or directory: /x")).dump(),
            R"({"error":"No such file or directory: /x","status":"error"})");
}

TEST(OutcomeTest, MessagesAreJsonEscaped) {
  // The raw string holds the escaped form: the quotes, the newline and the backslash each come out
  // as two-character escapes.
  EXPECT_EQ(error::failed_outcome(ToolError::failed("say \"hi\"\n\\")).dump(),
            R"({"error":"say \"hi\"\n\\","status":"error"})");
}

// Checks a UUID by hand: 36 characters, dashes at 8, 13, 18 and 23, lower-case hex elsewhere,
// version digit 4 and variant digit 8, 9, a or b; it then asks is_uuid_v4 so both checks must
// agree.
void expect_version_4_form(const std::string& uuid) {
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  std::string digits;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << uuid;
      continue;
    }
    // strchr also matches the terminating NUL, so the extra test keeps a NUL character from
    // passing as a hex digit.
    EXPECT_TRUE(std::strchr("0123456789abcdef", uuid[i]) != nullptr && uuid[i] != '\0') << uuid;
    digits.push_back(uuid[i]);
  }
  ASSERT_EQ(digits.size(), 32u);
  EXPECT_EQ(digits[12], '4') << uuid;                                 // the 13th digit
  EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos) << uuid;  // the 17th
  EXPECT_TRUE(random::is_uuid_v4(uuid)) << uuid;
}

TEST(UuidTest, EveryUuidIsLowerCaseVersion4AndTheyDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string uuid = random::uuid_v4();
    expect_version_4_form(uuid);
    seen.insert(uuid);
  }
  // The set has 2000 members only if no UUID repeated.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UuidTest, FormattingSetsVersionAndVariantBitsAndKeepsByteOrder) {
  std::array<std::uint8_t, 16> ascending{};
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<std::uint8_t>(i);
  // Bytes print in order; byte 6 gets its high nibble forced to 4 (06 becomes 46) and byte 8 its
  // top two bits forced to 10 (08 becomes 88), which shows where the version and variant bits go.
  EXPECT_EQ(random::format_uuid_v4(ascending), "00010203-0405-4607-8809-0a0b0c0d0e0f");

  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  // All-ones bytes show which bits are cleared: 0xff becomes 4f at the version byte and bf at the
  // variant byte.
  EXPECT_EQ(random::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(random::format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(UuidTest, FallbackGivesDifferentUuidsInARow) {
  // COUNTER is shared by all fallback calls; the difference after 100 calls proves each
  // fallback_bytes call advances it exactly once.
  std::uint64_t before = random::COUNTER.load();
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = random::format_uuid_v4(random::fallback_bytes());
    expect_version_4_form(uuid);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random::COUNTER.load() - before, 100u);
}

// Lower-case hex of the 16 bytes in order with no dashes, to compare raw fallback output with
// fixed expected values.
std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

// Values worked out by hand from the seed (clock XOR 0x9e3779b97f4a7c15,
// counter rotated by 17, process id rotated by 41) and two xorshift steps
// stored little-endian.
TEST(UuidTest, FallbackMixesClockCounterAndProcessId) {
  constexpr std::uint64_t kNanos = 1700000000123456789ULL;
  // Fixed inputs make the output deterministic; moving the counter from 0 to 1 must change the
  // bytes even though the clock and process id stay the same.
  EXPECT_EQ(hex(random::fallback_bytes_from(kNanos, 0, 4242)), "626e4255406853463e32c3ac53455683");
  EXPECT_EQ(hex(random::fallback_bytes_from(kNanos, 1, 4242)), "626ac01d44e953463632c18c734d5e03");
  EXPECT_EQ(hex(random::fallback_bytes_from(0, 0, 0)), "ad4df30bae771bdc76606e02b9eef064");
  // The same clock reading still gives another UUID once the counter moved.
  EXPECT_EQ(random::format_uuid_v4(random::fallback_bytes_from(kNanos, 0, 4242)),
            "626e4255-4068-4346-be32-c3ac53455683");
  // The same bytes as the second hex value above, with the version and variant bits applied.
  EXPECT_EQ(random::format_uuid_v4(random::fallback_bytes_from(kNanos, 1, 4242)),
            "626ac01d-44e9-4346-b632-c18c734d5e03");
}

TEST(UuidTest, CheckRefusesEverythingButTheCanonicalForm) {
  // A well-formed lower-case version 4 UUID with variant digit a is accepted.
  EXPECT_TRUE(random::is_uuid_v4("123e4567-e89b-42d3-a456-426614174000"));
  const char* refused[] = {
      "",
      "123E4567-E89B-42D3-A456-426614174000",   // upper case
      "123e4567-e89b-12d3-a456-426614174000",   // version 1
      "123e4567-e89b-42d3-c456-426614174000",   // variant bits 11
      "123e4567-e89b-42d3-7456-426614174000",   // variant bits 0
      "123e4567e89b-42d3-a456-4266141740000",   // dash misplaced
      "123e4567-e89b-42d3-a456-42661417400",    // short
      "123e4567-e89b-42d3-a456-4266141740000",  // long
      "123e4567-e89b-42d3-a456-42661417400g",   // not hex
      "../../etc/passwd-000000000000000000000",
  };
  // Anything off the canonical form is refused: wrong case, version or variant, a moved dash, the
  // wrong length, a non-hex digit or a path-like string.
  for (const char* text : refused) EXPECT_FALSE(random::is_uuid_v4(text)) << text;
}

}  // namespace
