#include "management/failure.h"

#include <string_view>

#include "protocol.h"
#include "tools/error.h"

namespace computer::management {

nlohmann::json failure(const SysError& error) {
  std::string_view code = tools::codes::kManagementFailed;
  switch (error.kind()) {
    case ErrorKind::NotFound:
      code = "ENOENT";
      break;
    case ErrorKind::PermissionDenied:
      code = "EACCES";
      break;
    case ErrorKind::AlreadyExists:
      code = "EEXIST";
      break;
    case ErrorKind::NotADirectory:
      code = "ENOTDIR";
      break;
    default:
      break;
  }
  return protocol::failed(code, error.message());
}

}  // namespace computer::management
