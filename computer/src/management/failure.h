// The failed outcome of a management operation for a system error.
#pragma once

#include <nlohmann/json.hpp>

#include "sys_error.h"

namespace computer::management {

// protocol::failed with the code ENOENT, EACCES, EEXIST or ENOTDIR when the
// error is of that kind, management_failed otherwise; the message is the
// error's display text ("No such file or directory (os error 2)").
nlohmann::json failure(const SysError& error);

}  // namespace computer::management
