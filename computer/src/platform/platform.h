// The few operating-system calls that differ between macOS and Linux.
// Nothing outside this folder may test for the platform.
#pragma once

#include <cstddef>

namespace computer::platform {

// Flushes a file's data to stable storage (a full device flush where the
// system offers one). Retries while interrupted. Returns 0, or -1 with errno set.
int full_flush(int fd);

// Flushes a directory's entries (a rename or a new name in it) to stable
// storage, given the directory open for reading. Retries while interrupted.
// Returns 0, or -1 with errno set.
int flush_directory(int directory_fd);

// Flushes several files of one file system to stable storage at once, as
// full_flush does for each: one call of the file system's own sync where the
// system has one, so that a batch costs one flush rather than one per file.
// Returns 0, or -1 with errno set.
int flush_files(const int* fds, std::size_t count);

}  // namespace computer::platform

namespace computer::platform {

// Renames `from` to `to` only if `to` does not exist (EEXIST otherwise),
// atomically. Returns 0, or -1 with errno set.
int rename_no_replace(const char* from, const char* to);

}  // namespace computer::platform

namespace computer::platform {

// Creates a pipe whose two ends are close-on-exec. Returns 0, or -1 with
// errno set.
int pipe_cloexec(int fds[2]);

}  // namespace computer::platform

namespace computer::platform {

// The operating system as reported to the server: "macos" or "linux".
const char* os_name();

}  // namespace computer::platform

namespace computer::platform {

// Turns on TCP keepalive for a connected socket: the first probe after
// `idle_seconds` without traffic, then one every `interval_seconds`, and the
// connection fails after `probes` unanswered ones. Returns 0, or -1 with
// errno set.
int set_tcp_keepalive(int fd, int idle_seconds, int interval_seconds, int probes);

}  // namespace computer::platform
