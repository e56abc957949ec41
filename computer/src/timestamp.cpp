/*
 * Turns a count of milliseconds since the Unix epoch into UTC text of the form
 * YYYY-MM-DDTHH:MM:SS.mmmZ, reading negative counts as the epoch. format_iso8601 splits the count
 * into whole days, the second of the day and milliseconds, and civil_from_days turns the days into
 * a year, month and day. now_iso8601 feeds it the system clock.
 */
#include "timestamp.h"

#include <chrono>
#include <cstdio>

namespace computer::timestamp {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date `days` after 1970-01-01 (days >= 0). Counts
// from 0000-03-01 so that the leap day ends each year, in eras of 400 years.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01; 146097 is the number of days in 400 Gregorian
  // years. Traced for days = 0: era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // march_month 10, giving 1970-01-01.
  days += 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t day_of_era = days - era * 146097;                                       // [0, 146096]
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;       // [0, 399]
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  const std::int64_t march_month = (5 * day_of_year + 2) / 153;                               // [0, 11], 0 = March
  const auto day = static_cast<unsigned>(day_of_year - (153 * march_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(march_month < 10 ? march_month + 3 : march_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string format_iso8601(std::int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;  // a clock set before the epoch reads as the epoch
  // Example: 1000000000123 ms gives 123 ms, day 11574 and second 6400 of that day, which is
  // 01:46:40. The count is nonnegative here, so every division rounds down.
  const std::int64_t seconds = milliseconds / 1000;
  const auto millis = static_cast<unsigned>(milliseconds % 1000);
  const std::int64_t days = seconds / 86400;
  const auto second_of_day = static_cast<unsigned>(seconds % 86400);
  const CivilDate date = civil_from_days(days);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(date.year),
                date.month, date.day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, millis);
  return text;
}

std::string now_iso8601() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_iso8601(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace computer::timestamp
