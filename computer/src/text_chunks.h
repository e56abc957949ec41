// Reading an open file as UTF-8 text a bounded chunk at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys_error.h"

namespace computer::files {

// Bytes read from the file per chunk.
inline constexpr std::size_t kTextChunk = 65'536;

// Hands out a file's text, decoded as utf8::decode_lossy decodes the whole
// file, in pieces of about `chunk_size` bytes. A sequence cut by a chunk's
// end waits for the next chunk, so every piece holds whole characters.
class TextChunks {
 public:
  explicit TextChunks(int fd, std::size_t chunk_size = kTextChunk);

  // The next piece: nonempty valid UTF-8, or empty at the end of the file.
  // It stays valid until the next call.
  SysResult<std::string_view> next();

 private:
  int fd_;
  std::size_t chunk_size_;
  std::string buffer_;          // bytes held back at the front, then a chunk
  std::size_t held_ = 0;        // bytes of an unfinished sequence
  std::size_t held_at_ = 0;     // where they are in buffer_
  std::string decoded_;         // a chunk with invalid sequences, replaced
  bool ended_ = false;
};

}  // namespace computer::files
