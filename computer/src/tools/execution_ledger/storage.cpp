#include "tools/execution_ledger/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include "home_trust.h"
#include "log_line.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::tools::execution_ledger {

namespace {

using storage::kMaxReceiptBytes;
using storage::kReceiptExtension;
constexpr std::string_view kTemporaryExtension = ".tmp";
constexpr std::size_t kDigestLength = 64;

SysResult<UniqueFd> open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in a directory, "." and ".." left out.
SysResult<std::vector<std::string>> list_directory(const std::string& directory) {
  auto fd = open_retrying(directory, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return std::unexpected(SysError::last());
  fd->release();  // the DIR owns the descriptor now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(SysError::last());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The writer's pid when `name` is exactly a temporary this ledger writes,
// "<64 lower-case hex digits>.<pid in plain decimal>.tmp".
std::optional<pid_t> temporary_writer(std::string_view name) {
  if (!name.ends_with(kTemporaryExtension)) return std::nullopt;
  name.remove_suffix(kTemporaryExtension.size());
  if (name.size() <= kDigestLength + 1 || name[kDigestLength] != '.') return std::nullopt;
  if (!is_lower_hex(name.substr(0, kDigestLength))) return std::nullopt;
  std::string_view digits = name.substr(kDigestLength + 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Only the spelling getpid() gives: no sign, no leading zero, never 0 (to
  // kill() that would name a process group, not a process).
  if (pid <= 0 || std::to_string(pid) != digits) return std::nullopt;
  return pid;
}

// Whether no process has this pid. A process that exists but may not be
// signalled (EPERM) counts as running; so does a zombie.
bool process_ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

ToolResult<void> create_private_directory(const std::string& path) {
  if (auto made = home_trust::prepare_directory(path); !made) return std::unexpected(ToolError::from(made.error()));
  return {};
}

ToolResult<std::size_t> count_waiting(const std::string& directory) {
  auto names = list_directory(directory);
  if (!names) {
    if (names.error().kind() == ErrorKind::NotFound) return 0;
    return std::unexpected(ToolError::from(names.error()));
  }
  std::size_t waiting = 0;
  for (const std::string& name : *names) {
    if (!name.ends_with(kReceiptExtension)) continue;
    auto text = home_trust::read_file(directory + "/" + name, kMaxReceiptBytes);
    if (!text) {
      // Gone since the listing: the server recorded it meanwhile.
      if (text.error().kind() == ErrorKind::NotFound) continue;
      ++waiting;
      continue;
    }
    auto receipt = decode(*text);
    if (!receipt || receipt->state != ReceiptState::UploadAcknowledged) ++waiting;
  }
  return waiting;
}

namespace storage {

ToolResult<std::map<std::string, Receipt>> load_receipts(const std::string& directory) {
  auto names = list_directory(directory);
  if (!names) return std::unexpected(ToolError::from(names.error()));
  std::map<std::string, Receipt> receipts;
  for (const std::string& raw_name : *names) {
    std::string name = utf8::decode_lossy(raw_name);
    if (!name.ends_with(kReceiptExtension)) continue;  // temporaries, the commands folder
    // Only a regular file of this user, reached without a link, is a receipt.
    const std::string path = directory + "/" + raw_name;
    auto text = home_trust::read_file(path, kMaxReceiptBytes);
    std::expected<Receipt, std::string> receipt =
        text ? decode(*text) : std::expected<Receipt, std::string>(std::unexpect, text.error().message());
    if (!receipt) {
      // Kept for a person to look at, out of the way of every later start.
      const std::string aside = path + ".corrupt";
      if (std::rename(path.c_str(), aside.c_str()) != 0) {
        return std::unexpected(
            ToolError::failed("unreadable execution receipt " + name + ": " + receipt.error()));
      }
      log_line("computer moved an unreadable execution receipt aside to " + aside + ": " + receipt.error());
      continue;
    }
    std::string id = receipt->invocation_id;
    receipts.insert_or_assign(std::move(id), std::move(*receipt));
  }
  return receipts;
}

void remove_abandoned_temporaries(const std::string& directory) {
  auto names = list_directory(directory);
  if (!names) return;
  const pid_t self = ::getpid();
  for (const std::string& name : *names) {
    std::optional<pid_t> writer = temporary_writer(name);
    // A running writer, this process included, may be about to rename its
    // temporary; only a writer that has ended can never touch its file again.
    if (!writer || *writer == self || !process_ended(*writer)) continue;
    ::unlink((directory + "/" + name).c_str());
  }
}

}  // namespace storage

}  // namespace computer::tools::execution_ledger
