// The check behind a conditional write: does the file still hold exactly
// the content the caller read earlier?
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "tools/error.h"

namespace computer::safe_file::comparison {

// Reads the open file `fd` (at most max_bytes + 1 bytes) and compares it byte
// for byte with `expected`, without normalising line endings or newlines.
// Returns the file's mode, whose permission bits the replacement keeps.
// Fails with EINVAL "not a regular file", EFBIG when the file holds more than
// max_bytes, EILSEQ when it is not UTF-8, file_conflict when it differs.
tools::ToolResult<mode_t> compare(int fd, std::string_view expected, std::uint64_t max_bytes);

}  // namespace computer::safe_file::comparison
