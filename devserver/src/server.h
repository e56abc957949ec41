// Runs the dev server until SIGINT or SIGTERM (or the end of standard input
// when asked): listens on 127.0.0.1 only and prints one line
// "tavik-devserver listening on <url>" on standard output when ready.
#pragma once

#include "serve_options.h"

namespace devserver {

// Returns the process's exit status.
int serve(const ServeOptions& options);

}  // namespace devserver
