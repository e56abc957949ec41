#include <pthread.h>

#include <cstring>

#include "platform/platform.h"

namespace computer::platform {

const char* browser_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

void name_this_thread(const char* name) {
#ifdef __APPLE__
  ::pthread_setname_np(name);
#else
  // Linux refuses names over 15 bytes instead of shortening them.
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  ::pthread_setname_np(::pthread_self(), kept);
#endif
}

}  // namespace computer::platform
