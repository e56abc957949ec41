// A seccomp filter that keeps a process tree from opening Unix-domain
// sockets. Landlock does not check connect() on a socket file, so without it
// a confined command could reach the user's ssh agent, session bus or a
// container daemon through their sockets outside its folders. Pairs made by
// socketpair() stay allowed: they reach nothing outside the process tree.
#pragma once

namespace computer::platform {

// Installs the filter on the calling thread and everything it starts from
// now on: socket(AF_UNIX, ...) fails with EACCES, io_uring_setup (which could
// open one without the socket call) with EPERM, and a system call of another
// architecture than this build's with ENOSYS. Requires no-new-privileges.
// System calls only, so it may run between fork and exec. Returns 0, or -1
// with errno set (EOPNOTSUPP on an architecture this build has no filter for).
int deny_unix_sockets();

}  // namespace computer::platform
