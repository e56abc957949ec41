/*
 * Reads process environment variables and builds the EnvironmentReport from them. var_text narrows
 * var_os to valid UTF-8, and home_directory narrows HOME further through
 * files::validate_local_path.
 */
#include "environment.h"

#include <cstdlib>

#include "files.h"
#include "platform/platform.h"
#include "utf8.h"

namespace computer::environment {

std::optional<std::string> var_os(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> var_text(const char* name) {
  auto value = var_os(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> home_directory() {
  auto home = var_text("HOME");
  // Any HOME that fails the check gives nullopt, which report then carries as its home directory.
  if (!home || !files::validate_local_path(*home, true)) return std::nullopt;
  return home;
}

protocol::EnvironmentReport report() {
  return protocol::EnvironmentReport{
      .revision = 1,
      .os = platform::os_name(),
      .execution_kind = "native",
      .shell = std::nullopt,
      .path_style = "posix",
      .home_directory = home_directory(),
  };
}

}  // namespace computer::environment
