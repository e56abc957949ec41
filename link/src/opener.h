// Starting the system's opener program (`open` on macOS, `xdg-open`
// elsewhere) on a link or a folder.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace tavik_link {

// Starts the opener with `argument` as its only argument, standard streams
// on /dev/null, in a process group of its own (so that Ctrl+C in the
// terminal does not reach what it starts), with no signal blocked or
// ignored. The caller reaps the returned process; the errno of the start
// on failure.
std::expected<pid_t, int> spawn_opener(const std::string& argument);

}  // namespace tavik_link
