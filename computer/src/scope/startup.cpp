/*
 * Produces the scope a serving Computer starts with. prepare loads the home's scope file and hands
 * it to prepare_given. prepare_given refuses to start when the kernel cannot enforce allowed
 * folders, unless best effort is asked for, and logs the scope.
 */
#include "scope/startup.h"

#include "log_line.h"
#include "scope/kernel_support.h"
#include "scope/scope_file.h"

namespace computer::scope {

std::string log_text(const Scope& scope) {
  // With no folders the line says everything the user can reach is open.
  if (!scope.confined()) return "computer scope: none (everything the user can reach)";
  return "computer scope: " + scope.describe();
}

std::expected<Scope, std::string> prepare(const std::string& home, bool best_effort) {
  auto loaded = file::load(home);
  if (!loaded) return std::unexpected(loaded.error());
  return prepare_given(std::move(*loaded), home, best_effort);
}

std::expected<Scope, std::string> prepare_given(Scope scope, const std::string& home, bool best_effort) {
  // Without a scope the start stays as quiet as it always was.
  if (!scope.confined()) return scope;
  // Kernel support is asked only for a confined scope, so an unconfined start logs nothing.
  KernelSupport support = kernel_support();
  if (!support.complete) {
    // Without best effort, missing support stops the start, and the message names the flag that
    // allows path checks only.
    if (!best_effort) {
      return std::unexpected("the scope in " + file::path(home) + " cannot be enforced: " + support.missing +
                             "; start with --scope-best-effort to serve with path checks only");
    }
    // In best effort the warning line comes before the scope line.
    log_line("computer scope: best effort, only path checks apply (" + support.missing + ")");
  }
  log_line(log_text(scope));
  return scope;
}

}  // namespace computer::scope
