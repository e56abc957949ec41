#include "management/snapshot_error.h"

#include "tools/error.h"

namespace computer::management::snapshot {

namespace {

// The management operations name only four kinds of system error; the rest
// are reported as a failure of the operation.
std::string_view code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "ENOENT";
    case ErrorKind::PermissionDenied: return "EACCES";
    case ErrorKind::AlreadyExists: return "EEXIST";
    case ErrorKind::NotADirectory: return "ENOTDIR";
    default: return tools::codes::kManagementFailed;
  }
}

}  // namespace

SnapshotError SnapshotError::from_system(const SysError& error) {
  return SnapshotError{std::string(code_of(error.kind())), error.message()};
}

SnapshotError SnapshotError::failed(std::string message) {
  return SnapshotError{std::string(tools::codes::kManagementFailed), std::move(message)};
}

}  // namespace computer::management::snapshot
