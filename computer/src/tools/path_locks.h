// Changes of the same files, one at a time within the process. A patch reads
// a file, changes it and writes it back; two such changes of one file at once
// would each start from the old content, and the later write would drop the
// earlier change.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace computer::tools::path_locks {

// The right to change a set of files, released when dropped.
class Held {
 public:
  explicit Held(std::set<std::string> paths) : paths_(std::move(paths)) {}
  Held(Held&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
  Held& operator=(Held&&) = delete;
  ~Held();

 private:
  std::set<std::string> paths_;
};

// Waits until no other holder has any of `paths` (resolved paths, compared as
// text), then takes all of them at once, so that two callers can never wait
// for each other. Blocking.
Held lock(const std::vector<std::string>& paths);

}  // namespace computer::tools::path_locks
