// Runs a program as a child process with exactly the arguments and
// environment a test gives it, and captures what it writes.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProcessOutcome {
  int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
  int signal = 0;        // the signal that ended the child, if one did
  std::string out;
  std::string err;
};

struct ProcessRequest {
  std::string program;                 // a path; the search path is not consulted
  std::vector<std::string> arguments;  // without the program name
  std::vector<std::string> environment;  // "NAME=value" entries; nothing else is inherited
  std::string working_directory;       // empty: the test's own
};

// Spawns the program with standard input on /dev/null, reads standard output
// and standard error to their ends and waits for it. A child that cannot be
// started fails the test and gives exit_status -1.
ProcessOutcome run_process(const ProcessRequest& request);

}  // namespace test_support
