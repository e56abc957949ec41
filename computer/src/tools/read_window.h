// The text the read_file tool returns for a window of lines, read from an
// open file a chunk at a time: only the window and the counts the result
// needs are kept, whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "text_chunks.h"
#include "tools/error.h"

namespace computer::tools::read_window {

// The file's text (UTF-8, invalid sequences replaced), or the lines from
// `offset` on as FileTools::read_file_text describes them. Read errors name
// `path`. `chunk_size` is how many bytes are read at a time.
ToolResult<std::string> read(int fd, const std::string& path, std::uint64_t offset,
                             std::optional<std::uint64_t> limit,
                             std::size_t chunk_size = files::kTextChunk);

}  // namespace computer::tools::read_window
