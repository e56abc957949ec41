// SysError: an operating-system style error, a kind plus a text.
//
// Errors of the operating system keep their errno; their text is the system's
// description followed by " (os error N)". Errors made by the program carry a
// kind and their own text.
#pragma once

#include <expected>
#include <string>

namespace computer {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  InvalidInput,
  InvalidData,
  StorageFull,
  FileTooLarge,
  CrossesDevices,
  TooManyLinks,
  WouldBlock,
  Interrupted,
  Other,
};

class SysError {
 public:
  // An error of the operating system with the given errno.
  static SysError from_errno(int os_code);
  // The calling thread's current errno.
  static SysError last();
  // An error made by the program.
  static SysError custom(ErrorKind kind, std::string text);

  ErrorKind kind() const { return kind_; }
  // The errno, or 0 for an error made by the program.
  int os_code() const { return os_code_; }
  // "No such file or directory (os error 2)", or the program's own text.
  std::string message() const;
  // The system's description without the errno suffix, or the program's text.
  std::string description() const;

 private:
  SysError(ErrorKind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  ErrorKind kind_;
  int os_code_;
  std::string text_;
};

ErrorKind kind_of_errno(int os_code);

template <typename T>
using SysResult = std::expected<T, SysError>;

}  // namespace computer
