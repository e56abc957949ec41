// ToolError, the error value of every tool, file and management operation,
// and the outcome objects an invocation reports.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sys_error.h"

namespace computer::tools {

namespace codes {
inline constexpr std::string_view kExecutionFailed = "execution_failed";
inline constexpr std::string_view kExecutionUncertain = "execution_uncertain";
inline constexpr std::string_view kFileConflict = "file_conflict";
inline constexpr std::string_view kEloop = "ELOOP";
inline constexpr std::string_view kEilseq = "EILSEQ";
inline constexpr std::string_view kEinval = "EINVAL";
inline constexpr std::string_view kEisdir = "EISDIR";
inline constexpr std::string_view kEfbig = "EFBIG";
inline constexpr std::string_view kManagementFailed = "management_failed";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kSearchSuperseded = "search_superseded";
}  // namespace codes

struct ToolError {
  std::string code;
  std::string message;

  static ToolError make(std::string_view code, std::string message) {
    return ToolError{std::string(code), std::move(message)};
  }
  // Code execution_failed.
  static ToolError failed(std::string message) {
    return make(codes::kExecutionFailed, std::move(message));
  }
  // Code chosen by the error's kind; message the error's description.
  static ToolError from(const SysError& error);
  // As `from`, with the message "<description>: <path>".
  static ToolError for_path(const SysError& error, std::string_view path);
  // The error of the calling thread's errno.
  static ToolError last_os_error() { return from(SysError::last()); }

  // The display text is the message alone.
  const std::string& text() const { return message; }

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

template <typename T>
using ToolResult = std::expected<T, ToolError>;

// The code a system error converts to.
std::string_view code_for(ErrorKind kind);

namespace error {
// {"result": value, "status": "completed"}
nlohmann::json completed_outcome(nlohmann::json result);
// {"error": message, "status": "execution_uncertain"}
nlohmann::json uncertain_outcome(std::string message);
// {"error": message, "status": "error"}
nlohmann::json failed_outcome(const ToolError& error);
}  // namespace error

}  // namespace computer::tools
