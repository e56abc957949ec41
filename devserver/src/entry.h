// The command line of `tavik-devserver`: serve, or `op` to talk to a
// running server.
#pragma once

#include <string>
#include <vector>

namespace devserver {

// The arguments after the program name; returns the exit status.
int main_entry(const std::vector<std::string>& args);

}  // namespace devserver
