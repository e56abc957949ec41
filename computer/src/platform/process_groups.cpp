#include "platform/platform.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace computer::platform {

namespace {

// Whether the child `pid` has exited, leaving it unreaped. -1 with errno set
// on failure, else 0 with `exited` set.
int leader_exited(pid_t pid, bool& exited) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      exited = info.si_pid != 0;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

#ifdef __APPLE__

// Sets `live` when group `group` has a member other than its leader that is
// not a zombie.
int group_has_live_member(pid_t group, bool& live, pid_t& witness) {
  constexpr int kBufferBytes = 16384;
  std::vector<pid_t> pids(kBufferBytes / sizeof(pid_t), 0);
  int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), pids.data(), kBufferBytes);
  if (bytes < 0 || bytes >= kBufferBytes || bytes % static_cast<int>(sizeof(pid_t)) != 0) {
    return kGroupStatusUnavailable;
  }
  live = false;
  for (int i = 0; i < bytes / static_cast<int>(sizeof(pid_t)); ++i) {
    pid_t member = pids[i];
    if (member == 0 || member == group) continue;
    struct proc_bsdinfo info;
    std::memset(&info, 0, sizeof info);
    errno = 0;
    int got = ::proc_pidinfo(member, PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info));
    if (got == 0) {
      if (errno == ESRCH) continue;  // the member has gone meanwhile
      return -1;
    }
    if (got != static_cast<int>(sizeof info)) return kGroupStatusIncomplete;
    if (static_cast<pid_t>(info.pbi_pgid) == group && info.pbi_status != SZOMB) {
      live = true;
      witness = member;
      return 0;
    }
  }
  return 0;
}

bool is_live_member(pid_t pid, pid_t group) {
  struct proc_bsdinfo info;
  std::memset(&info, 0, sizeof info);
  int got = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info));
  return got == static_cast<int>(sizeof info) && static_cast<pid_t>(info.pbi_pgid) == group &&
         info.pbi_status != SZOMB;
}

int live_members(const std::vector<pid_t>& groups, std::vector<bool>& live, std::vector<pid_t>& witnesses) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bool has = false;
    int rc = group_has_live_member(groups[i], has, witnesses[i]);
    if (rc != 0) return rc;
    live[i] = has;
  }
  return 0;
}

#else

// Reads /proc/<pid>/stat and extracts the state letter and the process group.
// Returns false when the process has gone (or its entry cannot be read).
bool read_stat(long pid, char& state, long& pgrp) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  buffer[got] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses,
  // so the fields start after the last ')'.
  const char* close_paren = std::strrchr(buffer, ')');
  if (close_paren == nullptr) return false;
  const char* cursor = close_paren + 1;
  while (*cursor == ' ') ++cursor;
  if (*cursor == '\0') return false;
  state = *cursor++;
  char* end = nullptr;
  (void)std::strtol(cursor, &end, 10);  // ppid
  if (end == cursor) return false;
  cursor = end;
  pgrp = std::strtol(cursor, &end, 10);
  return end != cursor;
}

bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

bool is_live_member(pid_t pid, pid_t group) {
  char state = 0;
  long pgrp = 0;
  return read_stat(pid, state, pgrp) && pgrp == group && is_live_state(state);
}

// One walk of /proc for all the groups: live[i] is set when groups[i] has a
// member other than its leader that is neither a zombie nor dead, and
// witnesses[i] to that member.
int live_members(const std::vector<pid_t>& groups, std::vector<bool>& live, std::vector<pid_t>& witnesses) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      int saved = errno;
      ::closedir(proc);
      if (saved != 0) {
        errno = saved;
        return -1;
      }
      return 0;
    }
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0') continue;
    char state = 0;
    long pgrp = 0;
    if (!read_stat(pid, state, pgrp)) continue;  // gone meanwhile
    if (!is_live_state(state)) continue;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (pgrp == groups[i] && pid != groups[i] && !live[i]) {
        live[i] = true;
        witnesses[i] = static_cast<pid_t>(pid);
      }
    }
  }
}

#endif

}  // namespace

int process_groups_finished(const int* groups, std::size_t count, int* status, int* witness) {
  std::vector<pid_t> unknown;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < count; ++i) {
    status[i] = 0;
    bool leader_gone = false;
    if (leader_exited(groups[i], leader_gone) != 0) {
      status[i] = -errno;
      if (witness != nullptr) witness[i] = 0;
      continue;
    }
    if (!leader_gone) continue;
    // A member seen alive last time that is still alive and in the group
    // settles the question without a look at the whole process table.
    if (witness != nullptr && witness[i] > 0 && witness[i] != groups[i] && is_live_member(witness[i], groups[i])) {
      continue;
    }
    unknown.push_back(groups[i]);
    positions.push_back(i);
  }
  if (unknown.empty()) return 0;
  std::vector<bool> live(unknown.size(), false);
  std::vector<pid_t> witnesses(unknown.size(), 0);
  int rc = live_members(unknown, live, witnesses);
  if (rc != 0) return rc;
  for (std::size_t j = 0; j < unknown.size(); ++j) {
    status[positions[j]] = live[j] ? 0 : 1;
    if (witness != nullptr) witness[positions[j]] = witnesses[j];
  }
  return 0;
}

}  // namespace computer::platform
