// The one clock formatter of the runtime: UTC with milliseconds and "Z".
#pragma once

#include <cstdint>
#include <string>

namespace computer::timestamp {

// The wall clock now, e.g. "2001-09-09T01:46:40.123Z". Never fails.
std::string now_iso8601();

// `milliseconds` after the Unix epoch in the same form; a time before the
// epoch formats as the epoch itself.
std::string format_iso8601(std::int64_t milliseconds);

}  // namespace computer::timestamp
