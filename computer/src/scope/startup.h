// The scope a serving Computer starts with: read from the home, checked
// against what the kernel can enforce, and logged in one line.
#pragma once

#include <expected>
#include <string>

#include "scope/scope.h"

namespace computer::scope {

// Loads the scope of `home`. With allowed folders and a kernel that cannot
// enforce them, fails with the reason and the way out (--scope-best-effort),
// unless `best_effort`, which logs that only path checks apply.
std::expected<Scope, std::string> prepare(const std::string& home, bool best_effort);

// The same checks and log line for a scope given by the caller.
std::expected<Scope, std::string> prepare_given(Scope scope, const std::string& home, bool best_effort);

// "computer scope: /home/ana/src, /home/ana/notes (read-only)", or
// "computer scope: none (everything the user can reach)".
std::string log_text(const Scope& scope);

}  // namespace computer::scope
