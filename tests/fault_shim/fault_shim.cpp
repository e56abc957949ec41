// A preloaded library that makes chosen file-system calls fail, for tests of
// what a program leaves behind when a disk fills up or a device errs:
//
//   LD_PRELOAD=<this library> TAVIK_FAULT_OP=write TAVIK_FAULT_PATH=/tmp/x/ ...
//
// It wraps write, pwrite, pwrite64 and writev ("write"), fsync and fdatasync
// ("flush" on a file, "dirflush" on a directory), and rename, renameat and
// renameat2 ("rename"). A call takes part when its file's absolute path
// starts with the prefix: the path of a descriptor is read from
// /proc/self/fd/N (so this is Linux only), a directory's path is taken with
// a final '/', and a rename takes part when either of its paths does. Calls
// that do not take part, and every call when TAVIK_FAULT_OP or
// TAVIK_FAULT_PATH is unset, go straight to the C library. Only calls made
// through the C library's exported functions are seen.
//
// Environment:
//   TAVIK_FAULT_OP           write | flush | dirflush | rename: what to fail.
//   TAVIK_FAULT_PATH         the path prefix the call's file must have.
//   TAVIK_FAULT_ERRNO        the error: ENOSPC (the default), EIO, EDQUOT, EROFS,
//                            or a number.
//   TAVIK_FAULT_AFTER_CALLS  how many calls taking part succeed before the
//                            failures start (default 0: the first one fails).
//   TAVIK_FAULT_AFTER_BYTES  write only: how many bytes the calls taking part
//                            may write in all; the write that crosses the
//                            mark is cut short there, as on a full disk, and
//                            the writes after it fail.
//   TAVIK_FAULT_TIMES        how many calls fail once the failures have started
//                            (default: all of them). AFTER_CALLS=k with TIMES=1
//                            fails exactly the (k+1)-th call, which sweeps a
//                            fault over each step of a writer.
//   TAVIK_FAULT_REPORT       a file to which each failure made appends a line
//                            "<op> <path>", so that a test can tell that the
//                            fault happened.
//
// Counts are per process and shared by its threads; a child process started
// with the same environment counts afresh.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

enum class Op { None, Write, Flush, DirFlush, Rename };

struct Config {
  Op op = Op::None;
  char prefix[PATH_MAX] = {};
  size_t prefix_length = 0;
  int error = ENOSPC;
  unsigned long long after_calls = 0;
  long long after_bytes = -1;  // -1: not counting bytes
  long long times = -1;        // -1: every call once started
  char report[PATH_MAX] = {};
};

Config config;
std::atomic<unsigned long long> calls{0};
std::atomic<unsigned long long> bytes{0};
std::atomic<long long> failed{0};

template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using SyncFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned int);

Op parse_op(const char* text) {
  if (text == nullptr) return Op::None;
  if (strcmp(text, "write") == 0) return Op::Write;
  if (strcmp(text, "flush") == 0) return Op::Flush;
  if (strcmp(text, "dirflush") == 0) return Op::DirFlush;
  if (strcmp(text, "rename") == 0) return Op::Rename;
  return Op::None;
}

int parse_errno(const char* text) {
  if (text == nullptr || strcmp(text, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(text, "EIO") == 0) return EIO;
  if (strcmp(text, "EDQUOT") == 0) return EDQUOT;
  if (strcmp(text, "EROFS") == 0) return EROFS;
  int number = atoi(text);
  return number > 0 ? number : ENOSPC;
}

__attribute__((constructor)) void load_config() {
  const char* prefix = getenv("TAVIK_FAULT_PATH");
  if (prefix == nullptr || *prefix == '\0' || strlen(prefix) >= PATH_MAX) return;
  config.op = parse_op(getenv("TAVIK_FAULT_OP"));
  strcpy(config.prefix, prefix);
  config.prefix_length = strlen(prefix);
  config.error = parse_errno(getenv("TAVIK_FAULT_ERRNO"));
  if (const char* text = getenv("TAVIK_FAULT_AFTER_CALLS")) config.after_calls = strtoull(text, nullptr, 10);
  if (const char* text = getenv("TAVIK_FAULT_AFTER_BYTES")) config.after_bytes = strtoll(text, nullptr, 10);
  if (const char* text = getenv("TAVIK_FAULT_TIMES")) config.times = strtoll(text, nullptr, 10);
  if (const char* text = getenv("TAVIK_FAULT_REPORT"); text != nullptr && strlen(text) < PATH_MAX) {
    strcpy(config.report, text);
  }
}

bool has_prefix(const char* path) {
  return strncmp(path, config.prefix, config.prefix_length) == 0;
}

// The path of an open descriptor, or "" when it has none.
void path_of_fd(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, PATH_MAX - 1);
  out[n < 0 ? 0 : n] = '\0';
}

// `path` made absolute against `directory` (AT_FDCWD: the working directory).
void absolute_path(int directory, const char* path, char* out) {
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (directory == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) base[0] = '\0';
  } else {
    path_of_fd(directory, base);
  }
  snprintf(out, PATH_MAX, "%s/%s", base, path);
}

bool is_directory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

void report(const char* op, const char* path) {
  if (config.report[0] == '\0') return;
  static WriteFn real_write = next_symbol<WriteFn>("write");
  int fd = open(config.report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[PATH_MAX + 32];
  int n = snprintf(line, sizeof line, "%s %s\n", op, path);
  if (n > 0) real_write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  close(fd);
}

// Decides a call that takes part: whether it fails (errno set), and for
// writes how many of `wanted` bytes it may write.
bool should_fail(const char* op, const char* path, size_t* wanted) {
  bool fail;
  if (config.after_bytes >= 0 && wanted != nullptr) {
    unsigned long long before = bytes.fetch_add(*wanted);
    auto limit = static_cast<unsigned long long>(config.after_bytes);
    if (before + *wanted <= limit) return false;
    if (before < limit) {
      bytes.fetch_sub(*wanted - (limit - before));
      *wanted = limit - before;  // cut short at the mark; the next write fails
      return false;
    }
    fail = true;
  } else {
    fail = calls.fetch_add(1) >= config.after_calls;
  }
  if (!fail) return false;
  if (config.times >= 0 && failed.fetch_add(1) >= config.times) return false;
  report(op, path);
  errno = config.error;
  return true;
}

// For a write: whether it fails; `count` may be lowered to cut it short.
bool write_fails(int fd, size_t* count) {
  if (config.op != Op::Write) return false;
  char path[PATH_MAX];
  path_of_fd(fd, path);
  if (!has_prefix(path)) return false;
  return should_fail("write", path, count);
}

bool sync_fails(int fd) {
  if (config.op != Op::Flush && config.op != Op::DirFlush) return false;
  char path[PATH_MAX + 1];
  path_of_fd(fd, path);
  bool directory = is_directory(fd);
  if (directory != (config.op == Op::DirFlush)) return false;
  // A directory is named with a final '/', so that the prefix "/a/b/" takes
  // in the directory /a/b itself.
  if (directory) strcat(path, "/");
  if (!has_prefix(path)) return false;
  return should_fail(directory ? "dirflush" : "flush", path, nullptr);
}

bool rename_fails(int old_directory, const char* old_path, int new_directory, const char* new_path) {
  if (config.op != Op::Rename) return false;
  char from[PATH_MAX];
  char to[PATH_MAX];
  absolute_path(old_directory, old_path, from);
  absolute_path(new_directory, new_path, to);
  if (!has_prefix(from) && !has_prefix(to)) return false;
  return should_fail("rename", to, nullptr);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t count) {
  static WriteFn real = next_symbol<WriteFn>("write");
  if (write_fails(fd, &count)) return -1;
  return real(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  static PwriteFn real = next_symbol<PwriteFn>("pwrite");
  if (write_fails(fd, &count)) return -1;
  return real(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
  static Pwrite64Fn real = next_symbol<Pwrite64Fn>("pwrite64");
  if (write_fails(fd, &count)) return -1;
  return real(fd, data, count, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int part_count) {
  static WritevFn real = next_symbol<WritevFn>("writev");
  size_t total = 0;
  for (int i = 0; i < part_count; ++i) total += parts[i].iov_len;
  size_t allowed = total;
  if (write_fails(fd, &allowed)) return -1;
  if (allowed == total) return real(fd, parts, part_count);
  // Cut short: write only what the mark leaves room for.
  size_t written = 0;
  for (int i = 0; i < part_count && written < allowed; ++i) {
    size_t piece = parts[i].iov_len < allowed - written ? parts[i].iov_len : allowed - written;
    static WriteFn real_write = next_symbol<WriteFn>("write");
    ssize_t n = real_write(fd, parts[i].iov_base, piece);
    if (n < 0) return written > 0 ? static_cast<ssize_t>(written) : -1;
    written += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < piece) break;
  }
  return static_cast<ssize_t>(written);
}

int fsync(int fd) {
  static SyncFn real = next_symbol<SyncFn>("fsync");
  if (sync_fails(fd)) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static SyncFn real = next_symbol<SyncFn>("fdatasync");
  if (sync_fails(fd)) return -1;
  return real(fd);
}

int rename(const char* from, const char* to) {
  static RenameFn real = next_symbol<RenameFn>("rename");
  if (rename_fails(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  return real(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  static RenameatFn real = next_symbol<RenameatFn>("renameat");
  if (rename_fails(from_directory, from, to_directory, to)) return -1;
  return real(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
  static Renameat2Fn real = next_symbol<Renameat2Fn>("renameat2");
  if (rename_fails(from_directory, from, to_directory, to)) return -1;
  return real(from_directory, from, to_directory, to, flags);
}

}  // extern "C"
