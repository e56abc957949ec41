// The few operating-system calls that differ between macOS and Linux.
// Nothing outside this folder may test for the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

namespace computer::platform {

// process_groups_finished failed for a reason without an errno.
inline constexpr int kGroupStatusUnavailable = -2;  // the group's members could not be listed
inline constexpr int kGroupStatusIncomplete = -3;   // a member's information came back truncated

// Which of several process groups have ended, without reaping anything.
// Each groups[i] is the process id of an unreaped child of this process that
// leads a group of its own. status[i] becomes 1 when that leader has exited
// (it stays a zombie, so the group id cannot be handed out again) and no
// other member of the group is alive (zombies do not count), 0 while the
// group lives on, or minus the errno when the leader could not be asked
// about. One call looks at the process table once for all the groups asked
// about, and only when one of their leaders has exited and no live member of
// its group is known.
// `witness`, when not null, carries one pid per group from call to call:
// given, a member found alive in an earlier call, checked first (a live
// member in the group settles "not finished" without a look at the process
// table); returned, a live member found by this call's look, or 0. Pass 0s
// at first.
// Returns 0 (every status set); -1 with errno set, or one of the two codes
// above, when the process table could not be read.
int process_groups_finished(const int* groups, std::size_t count, int* status, int* witness);

}  // namespace computer::platform

namespace computer::platform {

// What file_status reports about one file.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned mode = 0;  // st_mode: the file type and the permission bits
  std::uint64_t size = 0;
  // Creation time in nanoseconds since the Unix epoch, when the file system
  // records one (absent on file systems that do not, and when the count
  // does not fit in 64 bits).
  std::optional<std::int64_t> birth_ns;
};

// The status of `path` itself: a final symbolic link is described, not
// followed (links on the way to it are followed). Returns 0, or -1 with
// errno set.
int file_status(const char* path, FileStatus* status);
// The same for `path` relative to the open directory `directory`.
int file_status_at(int directory, const char* path, FileStatus* status);

}  // namespace computer::platform

namespace computer::platform {

// The program that opens a URL in the user's browser: "open" on macOS,
// "xdg-open" elsewhere. Looked up on the search path.
const char* browser_program();

// Names the calling thread for debuggers and process listings (at most 15
// characters are kept on Linux). Best effort.
void name_this_thread(const char* name);

}  // namespace computer::platform

namespace computer::platform {

// The program and arguments that print the user's preferred languages
// ("defaults read -g AppleLanguages" on macOS); empty where the locale
// variables are the only source.
std::vector<std::string> language_preference_query();

// Makes this process a menu-bar-only application (no Dock icon, no menu bar
// of its own) on macOS; nothing elsewhere. Called once the toolkit's
// application object exists.
void become_menu_bar_application();

// Whether a windowing system may be reachable: always on macOS; elsewhere
// when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set and not empty.
bool graphical_session_available();

}  // namespace computer::platform

namespace computer::platform {

// Whether another open file description holds a whole-file lock (flock) on
// the file open as `fd`, found without taking any lock, so that looking
// never makes a starting owner fail. Returns 1 when held, 0 when not, or -1
// with errno set when the system cannot tell.
int lock_held_elsewhere(int fd);

}  // namespace computer::platform
