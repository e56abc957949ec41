// The deadline of an invocation: deadline_at (an ISO-8601 instant) or
// deadline_unix_ms, compared with the wall clock.
#include <chrono>

#include "tools/payload.h"
#include "utf8.h"

namespace computer::tools {

namespace {

constexpr std::int64_t kMsPerHour = 3'600'000;
constexpr std::int64_t kMsPerMinute = 60'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of text[at, at + count) when every byte is a digit.
std::optional<std::int64_t> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool single_byte(std::string_view text, std::size_t at) {
  return at < text.size() && static_cast<unsigned char>(text[at]) < 0x80;
}

// Days from 1970-01-01 to the given proleptic Gregorian date. Linear in the
// day, so a day beyond the month's length lands in the next month.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

namespace payload {

std::uint64_t now_unix_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> parse_deadline(std::string_view raw) {
  // Trimming needs valid UTF-8; invalid bytes are replaced first (they can
  // never stand where a digit or zone designator is expected).
  std::string repaired;
  if (!utf8::is_valid(raw)) {
    repaired = utf8::decode_lossy(raw);
    raw = repaired;
  }
  const std::string_view text = utf8::trim(raw);
  if (text.size() < 19) return std::nullopt;
  for (std::size_t separator : {4, 7, 10, 13, 16}) {
    if (!single_byte(text, separator)) return std::nullopt;
  }
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  std::int64_t instant = seconds * 1000;

  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t millis = 0;
    std::size_t taken = 0;
    for (; at < text.size() && is_digit(text[at]); ++at, ++taken) {
      if (taken < 3) millis = millis * 10 + (text[at] - '0');
    }
    for (; taken < 3; ++taken) millis *= 10;
    instant += millis;
  }

  if (at < text.size() && text[at] != 'Z') {
    const char sign = text[at];
    if (sign != '+' && sign != '-') return std::nullopt;
    auto offset_hours = digits(text, at + 1, 2);
    auto offset_minutes = digits(text, at + 4, 2);
    if (!offset_hours || !offset_minutes || !single_byte(text, at + 3)) return std::nullopt;
    const std::int64_t offset = *offset_hours * kMsPerHour + *offset_minutes * kMsPerMinute;
    // A local time ahead of UTC is earlier in UTC, and one behind is later.
    instant += sign == '+' ? -offset : offset;
  }
  if (instant < 0) return std::nullopt;
  return static_cast<std::uint64_t>(instant);
}

}  // namespace payload

bool ToolExecutionPayload::deadline_elapsed(std::uint64_t now_ms) const {
  if (deadline_at) {
    auto deadline = payload::parse_deadline(*deadline_at);
    return !deadline || now_ms >= *deadline;
  }
  if (deadline_unix_ms) return now_ms >= *deadline_unix_ms;
  return false;
}

}  // namespace computer::tools
