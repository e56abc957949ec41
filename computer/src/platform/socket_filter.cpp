/*
 * Builds a seccomp BPF program and installs it with prctl. The program checks the architecture,
 * refuses x32 numbers on x86_64, answers io_uring_setup and socket with AF_UNIX with an errno, and
 * allows everything else. Builds for other systems or architectures get a stub that only fails.
 */
#include "platform/socket_filter.h"

#include <cerrno>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstddef>
#define TAVIK_SOCKET_FILTER 1
#endif

namespace computer::platform {

#ifdef TAVIK_SOCKET_FILTER

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#else
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#endif

// These are offsets into the seccomp_data record that the filter inspects; each load reads one
// 32-bit word at one of them.
constexpr unsigned kArchOffset = offsetof(struct seccomp_data, arch);
constexpr unsigned kNumberOffset = offsetof(struct seccomp_data, nr);
// The low half of the first argument: the socket's domain.
constexpr unsigned kDomainOffset = offsetof(struct seccomp_data, args[0]);

#define ANSWER(value) BPF_STMT(BPF_RET | BPF_K, (value))
// Each jump gives the number of instructions to skip when the test is true and when it is false.
// For socket(AF_INET, ...) on x86_64, the arch test skips the ENOSYS answer and the x32 test skips
// its answer. The socket test falls through to the domain load, and the AF_UNIX test skips one
// instruction to reach ALLOW.
const struct sock_filter kProgram[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArchOffset),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
    ANSWER(SECCOMP_RET_ERRNO | ENOSYS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumberOffset),
#if defined(__x86_64__)
    // x32 system calls share the architecture and set this bit in the number.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
    ANSWER(SECCOMP_RET_ERRNO | ENOSYS),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
    ANSWER(SECCOMP_RET_ERRNO | EPERM),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kDomainOffset),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
    ANSWER(SECCOMP_RET_ERRNO | EACCES),
    ANSWER(SECCOMP_RET_ALLOW),
};
#undef ANSWER

}  // namespace

int deny_unix_sockets() {
  struct sock_fprog program{};
  // The length counts instructions, not bytes.
  program.len = static_cast<unsigned short>(sizeof kProgram / sizeof kProgram[0]);
  program.filter = const_cast<struct sock_filter*>(kProgram);
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

#else

// Builds without a filter report EOPNOTSUPP, so a caller can tell that nothing was installed.
int deny_unix_sockets() {
  errno = EOPNOTSUPP;
  return -1;
}

#endif

}  // namespace computer::platform
