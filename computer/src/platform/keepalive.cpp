/*
 * Turns on TCP keepalive with per-socket timing, hiding that macOS and Linux name the idle-time
 * option differently.
 */
#include "platform/platform.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace computer::platform {

int set_tcp_keepalive(int fd, int idle_seconds, int interval_seconds, int probes) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
#ifdef __APPLE__
  // macOS names the idle time TCP_KEEPALIVE.
  constexpr int kIdleOption = TCP_KEEPALIVE;
#else
  constexpr int kIdleOption = TCP_KEEPIDLE;
#endif
  // The first option that fails returns -1 at once, leaving those set before it in place.
  if (::setsockopt(fd, IPPROTO_TCP, kIdleOption, &idle_seconds, sizeof idle_seconds) != 0) return -1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds) != 0) return -1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) return -1;
  return 0;
}

}  // namespace computer::platform
