// The shell of a command under a scope, started confined.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/command_process.h"
#include "tools/error.h"

namespace computer::tools::command_process {

// Builds the Landlock ruleset of `confinement` and starts `/bin/sh -c
// command` in `cwd` under it, leader of a new process group, with `out` and
// `err` as its standard output and error and the agent's environment with
// TMPDIR, TMP and TEMP set to the confinement's directory. The shell's pid,
// or the error of the step that failed (in the child: its errno).
ToolResult<pid_t> spawn_confined_shell(const std::string& command, const std::string& cwd, int out, int err,
                                       const Confinement& confinement);

}  // namespace computer::tools::command_process
