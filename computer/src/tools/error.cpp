/*
 * Converts system errors into ToolError values with errno-style codes, and builds the JSON outcome
 * objects an invocation reports. code_for maps each listed ErrorKind to its symbolic name. Both
 * from and for_path take their code from it; for_path also replaces the message of four kinds with
 * a fixed description and appends the path.
 */
#include "tools/error.h"

#include <nlohmann/json.hpp>

namespace computer::tools {

std::string_view code_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "ENOENT";
    case ErrorKind::PermissionDenied: return "EACCES";
    case ErrorKind::AlreadyExists: return "EEXIST";
    case ErrorKind::NotADirectory: return "ENOTDIR";
    case ErrorKind::IsADirectory: return "EISDIR";
    case ErrorKind::DirectoryNotEmpty: return "ENOTEMPTY";
    case ErrorKind::ReadOnlyFilesystem: return "EROFS";
    case ErrorKind::InvalidInput: return "EINVAL";
    case ErrorKind::StorageFull: return "ENOSPC";
    case ErrorKind::FileTooLarge: return "EFBIG";
    case ErrorKind::CrossesDevices: return "EXDEV";
    case ErrorKind::TooManyLinks: return "EMLINK";
    // Any kind not listed above becomes execution_failed rather than an errno-like code.
    default: return codes::kExecutionFailed;
  }
}

ToolError ToolError::from(const SysError& error) {
  return make(code_for(error.kind()), error.message());
}

ToolError ToolError::for_path(const SysError& error, std::string_view path) {
  std::string description;
  switch (error.kind()) {
    case ErrorKind::NotFound: description = "No such file or directory"; break;
    case ErrorKind::PermissionDenied: description = "Permission denied"; break;
    case ErrorKind::NotADirectory: description = "Not a directory"; break;
    case ErrorKind::IsADirectory: description = "Is a directory"; break;
    // Other kinds keep the system error's own message, so StorageFull on "/a" reads "<message>:
    // /a" with code ENOSPC.
    default: description = error.message(); break;
  }
  description += ": ";
  description += path;
  return make(code_for(error.kind()), std::move(description));
}

namespace error {

nlohmann::json completed_outcome(nlohmann::json result) {
  return nlohmann::json{{"result", std::move(result)}, {"status", "completed"}};
}

nlohmann::json uncertain_outcome(std::string message) {
  return nlohmann::json{{"error", std::move(message)}, {"status", "execution_uncertain"}};
}

nlohmann::json failed_outcome(const ToolError& error) {
  // Only the message is reported; the error's code does not appear in the outcome object.
  return nlohmann::json{{"error", error.message}, {"status", "error"}};
}

}  // namespace error
}  // namespace computer::tools
