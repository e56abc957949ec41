// `tavik-devserver op ...`: the operator API from the command line, for
// scripts and people. Prints the server's JSON answer (or the one value a
// script wants, such as an activation code) on standard output.
#pragma once

#include <string>
#include <vector>

namespace devserver {

// The arguments after "op"; returns the exit status.
int run_operator_command(const std::vector<std::string>& args);

extern const char* const kOperatorUsage;

}  // namespace devserver
