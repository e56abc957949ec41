#include "scope/kernel_support.h"

#include "platform/beneath.h"

namespace computer::scope {

KernelSupport kernel_support() {
  KernelSupport support;
  if (!platform::openat2_available()) {
    support.complete = false;
    support.missing = "the kernel cannot confine file paths (openat2 with RESOLVE_BENEATH, Linux 5.6 or later)";
  }
  return support;
}

}  // namespace computer::scope
