#include "platform/executable_path.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace computer::platform {

std::optional<std::string> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  raw.resize(std::char_traits<char>::length(raw.c_str()));
  // The path may hold "." or ".." or a link; a service file wants the real one.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(raw.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
#else
  std::string path(PATH_MAX, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // A full buffer may be a truncated path.
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
#endif
}

}  // namespace computer::platform
