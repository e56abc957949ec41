// The version line: "tavik-link <version> (<commit>)".
#pragma once

#include <string>

namespace tavik_link::commands {

std::string version_line();

}  // namespace tavik_link::commands
