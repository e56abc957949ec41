// The failed outcome of a management operation for a system error.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "sys_error.h"

namespace computer::management {

// ENOENT, EACCES, EEXIST or ENOTDIR for those kinds, management_failed for
// any other: the only system error codes management outcomes name.
std::string_view failure_code(ErrorKind kind);

// Code ENOENT, EACCES, EEXIST or ENOTDIR for those kinds, management_failed
// for any other; the message is the error's display text.
nlohmann::json failure(const SysError& error);

}  // namespace computer::management
