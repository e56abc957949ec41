// Operational messages of the runtime: single lines on standard error.
#pragma once

#include <string_view>

namespace computer {

// Writes `text` and a line feed to standard error with one write, so that
// lines of concurrent tasks and threads never interleave.
void log_line(std::string_view text);

}  // namespace computer
