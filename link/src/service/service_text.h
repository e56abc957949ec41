// What the service files share: the checks on the paths they carry and the
// home read back from their arguments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavik_link::service {

// Both paths absolute and free of control characters (a service file line
// cannot carry a newline as written, and XML 1.0 has no way to say most of
// them), else a message naming the path.
std::expected<void, std::string> check_service_paths(const std::string& executable, const std::string& home);

// The value after "--home" among a service's program arguments.
std::optional<std::string> home_argument(const std::vector<std::string>& arguments);

}  // namespace tavik_link::service
