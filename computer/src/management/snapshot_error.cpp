/*
 * Builds SnapshotError values, either with the code failure_code gives for a SysError's kind and
 * that error's message, or with management_failed and a given message.
 */
#include "management/snapshot_error.h"

#include "management/failure.h"
#include "tools/error.h"

namespace computer::management::snapshot {

SnapshotError SnapshotError::from_system(const SysError& error) {
  return SnapshotError{std::string(failure_code(error.kind())), error.message()};
}

SnapshotError SnapshotError::failed(std::string message) {
  return SnapshotError{std::string(tools::codes::kManagementFailed), std::move(message)};
}

}  // namespace computer::management::snapshot
