#include "sys_error.h"

#include <cerrno>
#include <cstring>

namespace computer {

ErrorKind kind_of_errno(int os_code) {
  switch (os_code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EINVAL: return ErrorKind::InvalidInput;
    case ENOSPC: return ErrorKind::StorageFull;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EMLINK: return ErrorKind::TooManyLinks;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINTR: return ErrorKind::Interrupted;
    default: return ErrorKind::Other;
  }
}

SysError SysError::from_errno(int os_code) {
  return SysError(kind_of_errno(os_code), os_code, {});
}

SysError SysError::last() { return from_errno(errno); }

SysError SysError::custom(ErrorKind kind, std::string text) {
  return SysError(kind, 0, std::move(text));
}

namespace {

// strerror may share one buffer between threads, so the reentrant strerror_r
// is used. It comes in two flavours with the same name: the XSI one returns
// an int and fills the buffer, the GNU one returns the text (which may not be
// the buffer). Overloading on the result picks whichever the library has.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
  return result == 0 || buffer[0] != '\0' ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

}  // namespace

std::string SysError::description() const {
  if (os_code_ == 0) return text_;
  char buffer[256] = {};
  const char* text = strerror_text(::strerror_r(os_code_, buffer, sizeof buffer), buffer);
  if (text == nullptr) return "Unknown error " + std::to_string(os_code_);
  return text;
}

std::string SysError::message() const {
  if (os_code_ == 0) return text_;
  return description() + " (os error " + std::to_string(os_code_) + ")";
}

}  // namespace computer
