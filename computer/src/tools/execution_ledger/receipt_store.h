// The files of the execution ledger and how a change of them becomes durable.
//
// A receipt is replaced by writing "<digest>.<pid>.tmp", flushing it and
// renaming it over "<digest>.json"; a recorded receipt is moved into
// "recorded/". A change counts as done only once the directory holding the
// new name is flushed too: before that, a power cut can undo the rename.
//
// Changes asked for at the same moment are committed together (one thread
// does the work for all waiting callers): their temporaries are written,
// flushed as one, renamed, and each directory is flushed once for the whole
// batch before any caller is released. A lone change takes the shortest
// path; nothing waits for a batch to fill. Callers must not ask for two
// changes of one receipt at once (the ledger orders them per invocation).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/error.h"
#include "unique_fd.h"

namespace computer::tools::execution_ledger {

// Where recorded receipts are kept for a while, under the ledger directory.
inline constexpr const char* kRecordedDirectory = "recorded";

struct ReceiptChange {
  enum class Kind {
    Write,   // replace (or create) the file with `content`
    Retire,  // move the file into recorded/ (a file already gone is fine)
  };
  Kind kind = Kind::Write;
  std::string file_name;  // "<digest>.json"
  std::string content;    // for Write
};

class ReceiptStore {
 public:
  // Opens the ledger directory and its recorded/ directory (created private
  // when missing, trusted as the home is). The ledger directory must exist.
  static ToolResult<std::unique_ptr<ReceiptStore>> open(const std::string& directory);

  ReceiptStore(const ReceiptStore&) = delete;
  ReceiptStore& operator=(const ReceiptStore&) = delete;

  // Makes the change durable. Blocking; safe to call from several threads.
  ToolResult<void> apply(ReceiptChange change);
  // Makes each change durable, all in one batch; one result per change, so
  // that a change that cannot be made never holds back the others.
  std::vector<ToolResult<void>> apply_each(std::vector<ReceiptChange> changes);

  // The content of a recorded receipt, or nullopt when there is none.
  ToolResult<std::optional<std::string>> read_recorded(const std::string& file_name) const;

  // Removes recorded receipts last written before `before`. Best effort.
  void prune_recorded(std::chrono::system_clock::time_point before) const;

  const std::string& directory() const { return directory_; }

 private:
  struct Request {
    ReceiptChange change;
    ToolResult<void> result;
    bool done = false;
  };

  ReceiptStore(std::string directory, UniqueFd live, UniqueFd recorded)
      : directory_(std::move(directory)), live_(std::move(live)), recorded_(std::move(recorded)) {}

  // Does the work of every request of the batch and sets its result.
  void commit(const std::vector<Request*>& batch);

  std::string directory_;
  UniqueFd live_;      // the ledger directory
  UniqueFd recorded_;  // its recorded/ directory

  std::mutex mutex_;
  std::condition_variable committed_;
  std::deque<Request*> queue_;  // GUARDED_BY(mutex_)
  bool committing_ = false;     // GUARDED_BY(mutex_): a thread is committing a batch
};

}  // namespace computer::tools::execution_ledger
