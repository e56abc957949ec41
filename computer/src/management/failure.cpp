/*
 * Maps a system error's kind to the code a failed management outcome carries, and builds that
 * outcome from the error.
 */
#include "management/failure.h"

#include "protocol.h"
#include "tools/error.h"

namespace computer::management {

std::string_view failure_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "ENOENT";
    case ErrorKind::PermissionDenied:
      return "EACCES";
    case ErrorKind::AlreadyExists:
      return "EEXIST";
    case ErrorKind::NotADirectory:
      return "ENOTDIR";
    default:
      // Every other kind, such as InvalidInput, shares this one generic code.
      return tools::codes::kManagementFailed;
  }
}

// The code comes from failure_code and the text from the error's own message.
nlohmann::json failure(const SysError& error) { return protocol::failed(failure_code(error.kind()), error.message()); }

}  // namespace computer::management
