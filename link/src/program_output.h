// Running a small helper program (`hostname`, `defaults`) for its output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavik_link {

struct ProgramOutput {
  bool succeeded = false;  // exited with status 0
  std::string standard_output;  // with standard error after ErrorStream::merged
};

// Where the helper's standard error goes: away, or into the same captured
// stream as its standard output (so that a failure can be quoted).
enum class ErrorStream { dropped, merged };

// Output kept of a helper program; the rest is read and dropped, so that a
// chatty program neither blocks nor grows this process.
inline constexpr std::size_t kProgramOutputLimit = 64 * 1024;

// Runs argv[0] from the search path with the given arguments, standard input
// on /dev/null and standard error as `error` says, and waits for it. Nothing
// when it cannot be started.
std::optional<ProgramOutput> program_output(const std::vector<std::string>& argv,
                                            ErrorStream error = ErrorStream::dropped);

}  // namespace tavik_link
