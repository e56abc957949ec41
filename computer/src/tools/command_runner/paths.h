// Path comparisons of the runner: receivers and recorded output files must
// name the command's own directory and file.
#pragma once

#include <string>
#include <string_view>

namespace computer::tools::command_runner::paths {

// Whether both paths have the same components, so that "/a//b/" and "/a/b"
// match. Empty and "." components are not components; nothing is resolved.
bool same_components(std::string_view a, std::string_view b);

// `path` with every link and dot component resolved, or `path` itself when it
// cannot be resolved.
std::string canonical_or_same(const std::string& path);

}  // namespace computer::tools::command_runner::paths
