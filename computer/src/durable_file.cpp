#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files.h"
#include "platform/platform.h"
#include "tools/random.h"
#include "unique_fd.h"

namespace computer::durable_file {

namespace {

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string uuid = tools::random::uuid_v4();  // 122 random bits; six characters need 36
  std::string suffix;
  for (std::size_t i = 0; suffix.size() < 6; i += 2) {
    if (uuid[i] == '-' || uuid[i + 1] == '-') continue;
    unsigned value = std::stoul(uuid.substr(i, 2), nullptr, 16);
    suffix.push_back(kAlphabet[value % 62]);
  }
  return suffix;
}

}  // namespace

SysResult<void> write(const std::string& directory, const std::string& name,
                      std::string_view contents, bool replace) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = directory + "/.tmp" + random_suffix();
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(SysError::last());
  }
  if (!fd) return std::unexpected(SysError::from_errno(EEXIST));

  // From here every failure removes the temporary; the target is only touched
  // by the final rename, which either happens whole or not at all.
  auto fail = [&](SysError error) -> SysResult<void> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(SysError::last());
  if (auto written = files::write_all(fd.get(), contents); !written) return fail(written.error());
  // The flush comes before the rename so that a crash never publishes a name
  // whose data is not yet on disk.
  if (platform::full_flush(fd.get()) != 0) return fail(SysError::last());
  fd.reset();

  std::string target = directory + "/" + name;
  int renamed = replace ? std::rename(temporary.c_str(), target.c_str())
                        : platform::rename_no_replace(temporary.c_str(), target.c_str());
  if (renamed != 0) return fail(SysError::last());
  // Until the directory is flushed, a power cut can undo the rename.
  return flush_directory(directory);
}

SysResult<void> flush_directory(const std::string& directory) {
  UniqueFd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent || platform::flush_directory(parent.get()) != 0) return std::unexpected(SysError::last());
  return {};
}

}  // namespace computer::durable_file
