/*
 * Turns ReceiptChanges into files through the live and recorded/ directory descriptors opened once
 * in open. apply wraps one change as a batch for apply_each, which queues pointers to the caller's
 * requests; the first caller to find no commit under way takes the whole queue and runs commit
 * outside the lock. commit runs in four phases: write temporaries, flush them, rename, then flush
 * directories. Each phase records errors per request and keeps only the first. read_recorded and
 * prune_recorded reach recorded/ directly, without the queue.
 */
#include "tools/execution_ledger/receipt_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files.h"
#include "home_trust.h"
#include "platform/platform.h"
#include "tools/execution_ledger/storage.h"

namespace computer::tools::execution_ledger {

namespace {

using storage::kMaxReceiptBytes;
using storage::kReceiptExtension;

// Retries only on EINTR; O_DIRECTORY makes a path that is not a directory fail.
ToolResult<UniqueFd> open_directory(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(ToolError::last_os_error());
  }
}

// "<digest>.json" is written through "<digest>.<pid>.tmp": the pid keeps a
// crashed process's leftover apart from the next process's writes.
std::string temporary_name(const std::string& file_name) {
  // This assumes `file_name` ends in ".json". For example, pid 4242 turns "<digest>.json" into
  // "<digest>.4242.tmp". commit derives the name again in its rename phase and gets the same
  // result because the pid is unchanged.
  return file_name.substr(0, file_name.size() - kReceiptExtension.size()) + "." + std::to_string(::getpid()) +
         ".tmp";
}

// The unlink result is ignored; a leftover temporary is removed later by
// remove_abandoned_temporaries.
void remove_temporary(int directory, const std::string& name) { ::unlinkat(directory, name.c_str(), 0); }

// A temporary written (not yet flushed) for one Write change.
struct Staged {
  std::size_t request;  // index in the batch
  std::string name;
  UniqueFd fd;
};

}  // namespace

// recorded/ is created before either descriptor is opened, so both exist for the store's lifetime.
// The ledger directory itself is not created, and its open fails when it is missing.
ToolResult<std::unique_ptr<ReceiptStore>> ReceiptStore::open(const std::string& directory) {
  const std::string recorded_path = directory + "/" + kRecordedDirectory;
  if (auto made = home_trust::prepare_directory(recorded_path); !made) {
    return std::unexpected(ToolError::from(made.error()));
  }
  auto live = open_directory(directory);
  if (!live) return std::unexpected(live.error());
  auto recorded = open_directory(recorded_path);
  if (!recorded) return std::unexpected(recorded.error());
  return std::unique_ptr<ReceiptStore>(new ReceiptStore(directory, std::move(*live), std::move(*recorded)));
}

ToolResult<void> ReceiptStore::apply(ReceiptChange change) {
  std::vector<ReceiptChange> one;
  one.push_back(std::move(change));
  // apply_each returns one result per change, so front() is this change's result.
  return std::move(apply_each(std::move(one)).front());
}

// The Requests live in this caller's vector and queue_ points into it, so the loop below must not
// exit until every one is done. A default ToolResult<void> is success, and commit only lowers it.
std::vector<ToolResult<void>> ReceiptStore::apply_each(std::vector<ReceiptChange> changes) {
  std::vector<Request> requests;
  requests.reserve(changes.size());
  for (ReceiptChange& change : changes) requests.push_back(Request{std::move(change), {}, false});
  std::unique_lock lock(mutex_);
  for (Request& request : requests) queue_.push_back(&request);
  // Whoever finds no batch under way commits everything queued, its own
  // requests included; the others wait for the batch that carries theirs.
  auto all_done = [&] { return std::ranges::all_of(requests, [](const Request& r) { return r.done; }); };
  // A request queued after a batch was taken stays undone, so its caller loops again and may
  // commit the next batch itself.
  while (!all_done()) {
    if (committing_) {
      // The loop re-checks after every wakeup, so spurious wakeups and batches that did not carry
      // this caller's requests just wait again.
      committed_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<Request*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    // Other callers may queue during the commit; committing_ keeps them from starting a second
    // commit at the same time.
    lock.unlock();
    commit(batch);
    lock.lock();
    committing_ = false;
    // Results written by commit become visible to their waiters through this lock, before the
    // notify.
    for (Request* done : batch) done->done = true;
    committed_.notify_all();
  }
  std::vector<ToolResult<void>> results;
  results.reserve(requests.size());
  for (Request& request : requests) results.push_back(std::move(request.result));
  return results;
}

void ReceiptStore::commit(const std::vector<Request*>& batch) {
  const int live = live_.get();
  // Only a result that is still successful is replaced, so a request's first error is the one
  // reported.
  auto fail = [&](std::size_t index, ToolError error) {
    if (batch[index]->result) batch[index]->result = std::unexpected(std::move(error));
  };

  // 1. Every temporary of the batch, written in full.
  std::vector<Staged> staged;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    {
      const ReceiptChange& change = batch[i]->change;
      if (change.kind != ReceiptChange::Kind::Write) continue;
      std::string name = temporary_name(change.file_name);
      int fd;
      // O_NOFOLLOW refuses a link at the temporary name, and O_TRUNC discards a leftover from this
      // same pid.
      while ((fd = ::openat(live, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0 &&
             errno == EINTR) {
      }
      if (fd < 0) {
        fail(i, ToolError::last_os_error());
        continue;
      }
      Staged written{i, std::move(name), UniqueFd(fd)};
      // A partial temporary is removed, and the failed result makes step 3 skip this request.
      if (auto all = files::write_all(written.fd.get(), change.content); !all) {
        fail(i, ToolError::from(all.error()));
        remove_temporary(live, written.name);
        continue;
      }
      staged.push_back(std::move(written));
    }
  }
  // 2. One flush for all of them: the data is on stable storage before any
  // name points at it, so a crash leaves the old receipt or the new one.
  std::vector<int> fds;
  for (const Staged& file : staged) fds.push_back(file.fd.get());
  // A flush failure fails every staged write, removes its temporary, and leaves the old receipts
  // in place.
  if (platform::flush_files(fds.data(), fds.size()) != 0) {
    ToolError error = ToolError::last_os_error();
    for (const Staged& file : staged) {
      fail(file.request, error);
      remove_temporary(live, file.name);
    }
    staged.clear();
  }
  staged.clear();  // closes the temporaries; their data is flushed

  // 3. The renames, in each request's order.
  bool renamed = false;
  bool retired = false;
  std::vector<bool> published(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    {
      const ReceiptChange& change = batch[i]->change;
      // This skips requests already failed in step 1 or 2, whose temporaries no longer exist.
      if (!batch[i]->result) continue;
      int done;
      if (change.kind == ReceiptChange::Kind::Write) {
        std::string temporary = temporary_name(change.file_name);
        done = ::renameat(live, temporary.c_str(), live, change.file_name.c_str());
        // The temporary is removed on a failed rename, and the previous receipt stays under its
        // name.
        if (done != 0) remove_temporary(live, temporary);
      } else {
        // renameat replaces an existing file of the same name in recorded/.
        done = ::renameat(live, change.file_name.c_str(), recorded_.get(), change.file_name.c_str());
        // A file already gone counts as success but is not published, so a directory flush failure
        // never reaches it.
        if (done != 0 && errno == ENOENT) continue;  // gone already: nothing to record
        retired = retired || done == 0;
      }
      if (done != 0) {
        fail(i, ToolError::last_os_error());
        continue;
      }
      renamed = true;
      published[i] = true;
    }
  }

  // 4. Each directory that gained or lost a name, flushed once for the batch.
  if (renamed && platform::flush_directory(live) != 0) {
    ToolError error = ToolError::last_os_error();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (published[i]) fail(i, error);
    }
  }
  // A failed flush of recorded/ fails every published request of the batch, Write requests
  // included.
  if (retired && platform::flush_directory(recorded_.get()) != 0) {
    ToolError error = ToolError::last_os_error();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (published[i]) fail(i, error);
    }
  }
}

// The file is read by path under the size cap. NotFound means no recorded receipt; any other error
// is passed on.
ToolResult<std::optional<std::string>> ReceiptStore::read_recorded(const std::string& file_name) const {
  auto text = home_trust::read_file(directory_ + "/" + kRecordedDirectory + "/" + file_name, kMaxReceiptBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
  return std::unexpected(ToolError::from(text.error()));
}

void ReceiptStore::prune_recorded(std::chrono::system_clock::time_point before) const {
  // Opening "." gives the DIR its own descriptor, so closedir leaves recorded_ open.
  int fd = ::openat(recorded_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // time_t holds whole seconds, so ages are compared at that resolution.
  const auto limit = std::chrono::system_clock::to_time_t(before);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(kReceiptExtension)) continue;
    struct stat status{};
    // Links are not followed, entries that cannot be examined are skipped, and unlinkat without
    // AT_REMOVEDIR fails on a directory, so only files are pruned.
    if (::fstatat(recorded_.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (status.st_mtime < limit) ::unlinkat(recorded_.get(), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace computer::tools::execution_ledger
