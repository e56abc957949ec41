// Whether this kernel can enforce a scope, and what is missing when not.
#pragma once

#include <string>

namespace computer::scope {

struct KernelSupport {
  // Every check is enforced by the kernel.
  bool complete = true;
  // What is missing, for the refusal to start and the best-effort log line:
  // "the kernel has no openat2 (Linux 5.6 or later confines file paths)".
  std::string missing;
};

// What the kernel offers for a scope: file paths need openat2, commands
// Landlock.
KernelSupport kernel_support();

}  // namespace computer::scope
