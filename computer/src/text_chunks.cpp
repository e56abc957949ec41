#include "text_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utf8.h"

namespace computer::files {

TextChunks::TextChunks(int fd, std::size_t chunk_size)
    : fd_(fd), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
  // Room for a chunk after the at most three bytes held back.
  buffer_.resize(chunk_size_ + 3);
}

SysResult<std::string_view> TextChunks::next() {
  while (!ended_) {
    if (held_ > 0 && held_at_ > 0) std::memmove(buffer_.data(), buffer_.data() + held_at_, held_);
    held_at_ = 0;
    ssize_t n = ::read(fd_, buffer_.data() + held_, chunk_size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last());
    }
    if (n == 0) {
      ended_ = true;
      if (held_ == 0) break;
      // An unfinished sequence at the very end is one replacement character.
      decoded_.clear();
      utf8::decode_lossy_append(std::string_view(buffer_.data(), held_), decoded_);
      held_ = 0;
      return std::string_view(decoded_);
    }
    std::string_view bytes(buffer_.data(), held_ + static_cast<std::size_t>(n));
    std::size_t unfinished = utf8::incomplete_tail_length(bytes);
    std::string_view complete = bytes.substr(0, bytes.size() - unfinished);
    held_ = unfinished;
    held_at_ = complete.size();
    if (complete.empty()) continue;
    // Valid text, the usual case, is handed out from the buffer itself.
    if (utf8::is_valid(complete)) return complete;
    decoded_.clear();
    utf8::decode_lossy_append(complete, decoded_);
    return std::string_view(decoded_);
  }
  return std::string_view();
}

}  // namespace computer::files
