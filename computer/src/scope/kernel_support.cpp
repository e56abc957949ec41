/*
 * Asks the kernel for the two confinements a scope needs: openat2 beneath a folder for file paths,
 * and Landlock for commands. It gathers every lack into one KernelSupport.
 */
#include "scope/kernel_support.h"

#include "platform/beneath.h"
#include "scope/landlock_rules.h"

namespace computer::scope {

KernelSupport kernel_support() {
  KernelSupport support;
  // Each lack clears `complete` and is joined to `missing` with "; ", so both lacks can appear in
  // one line.
  auto lacks = [&support](const char* what) {
    support.complete = false;
    if (!support.missing.empty()) support.missing += "; ";
    support.missing += what;
  };
  if (!platform::openat2_available()) {
    lacks("the kernel cannot confine file paths (openat2 with RESOLVE_BENEATH, Linux 5.6 or later)");
  }
  if (!commands_confinable()) lacks("the kernel cannot confine commands (Landlock, Linux 5.13 or later)");
  return support;
}

}  // namespace computer::scope
