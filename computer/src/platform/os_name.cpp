/*
 * Names the operating system, chosen at compile time.
 */
#include "platform/platform.h"

namespace computer::platform {

const char* os_name() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace computer::platform
