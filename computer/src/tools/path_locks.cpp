/*
 * Keeps one process-wide set of held paths under a mutex: lock waits until none of its paths is
 * held, then inserts them all, and Held's destructor erases them and wakes every waiter.
 */
#include "tools/path_locks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace computer::tools::path_locks {

namespace {

std::mutex mutex;
std::condition_variable released;
std::set<std::string> held;  // GUARDED_BY(mutex)

}  // namespace

Held lock(const std::vector<std::string>& paths) {
  // Duplicate paths collapse here, so a path named twice cannot make lock wait for itself.
  std::set<std::string> wanted(paths.begin(), paths.end());
  std::unique_lock guard(mutex);
  released.wait(guard, [&] {
    return std::ranges::none_of(wanted, [](const std::string& path) { return held.contains(path); });
  });
  held.insert(wanted.begin(), wanted.end());
  return Held(std::move(wanted));
}

Held::~Held() {
  if (paths_.empty()) return;
  {
    std::lock_guard guard(mutex);
    for (const std::string& path : paths_) held.erase(path);
  }
  released.notify_all();
}

}  // namespace computer::tools::path_locks
