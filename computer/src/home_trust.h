// What the Computer trusts in its home directory. The home and everything
// read from it must belong to the user running the Computer and be writable
// by no one else, and nothing in it is reached through a symbolic link:
// whoever can write there chooses the server the Computer obeys and the
// outcomes it reports.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "sys_error.h"
#include "unique_fd.h"

namespace computer::home_trust {

// Checks the status of a directory or regular file of the home: owned by the
// effective user, not writable by others, and group-writable only when the
// group is the user's own primary group (as the common umask 002 leaves it).
// The error (PermissionDenied) is one line naming `path` and the fix.
SysResult<void> check(const struct stat& status, const std::string& path);

// Creates the directory `path` with its missing parents when it does not
// exist; otherwise checks it (following a symbolic link: the home itself may
// live elsewhere). Then makes it private (0700).
SysResult<void> prepare_directory(const std::string& path);

// Opens a regular file of the home without following a symbolic link and
// checks it. `flags` are added to O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC; with
// O_CREAT a new file gets mode 0600.
SysResult<UniqueFd> open_file(const std::string& path, int flags);

// Reads a whole regular file of the home, opened as open_file does; a file
// larger than `max_bytes` is refused (InvalidData).
SysResult<std::string> read_file(const std::string& path, std::size_t max_bytes);

}  // namespace computer::home_trust
