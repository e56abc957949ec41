// Durable replacement of small private files (configuration and metadata).
#pragma once

#include <string>
#include <string_view>

#include "sys_error.h"

namespace computer::durable_file {

// Writes `contents` to a temporary ".tmp" + 6 random characters in
// `directory` (mode 0600), flushes it to stable storage and renames it onto
// `directory`/`name`: replacing an existing file when `replace` is set,
// failing with EEXIST otherwise, and flushes the directory so that the new
// name survives a power cut. The temporary is removed on every failure, and
// the target is never left partly written.
SysResult<void> write(const std::string& directory, const std::string& name,
                      std::string_view contents, bool replace);

// Flushes `directory` itself, so that names created, renamed or removed in it
// survive a power cut.
SysResult<void> flush_directory(const std::string& directory);

}  // namespace computer::durable_file
