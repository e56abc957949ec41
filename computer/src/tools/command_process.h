// One agent shell command as a process group of its own: spawning it,
// draining its two pipes into its output, noticing when the whole group (not
// only the shell) has ended, reaping the shell and publishing the end.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/landlock.h"
#include "sync/watch.h"
#include "tools/error.h"
#include "unique_fd.h"

namespace computer::tools::command_process {

inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::string_view kQuotaExceeded = "command output quota exceeded";

// Where a command's output goes. Called on the blocking pool, one call at a
// time (under the command's output guard).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Appends one whole chunk of at most kChunkBytes: true when written, false
  // when the quota is exhausted (nothing of the chunk is written).
  virtual ToolResult<bool> append(std::string_view bytes) = 0;
  // No more appends will come. Idempotent.
  virtual ToolResult<void> close() = 0;
  // Absolute path of the output file, and the bytes written to it so far.
  virtual std::string path() const = 0;
  virtual std::uint64_t bytes() const = 0;
};

// A started shell: its process id (= its process group id) and the read ends
// of its two pipes. Dropping a child that was not waited for kills its group
// and reaps the shell.
class Child {
 public:
  Child(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The pipes, handed over once to the drains.
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Reaps the shell (it must have exited already or be about to): its raw
  // wait status, or the system error.
  SysResult<int> wait();

 private:
  pid_t pid_;
  UniqueFd out_;
  UniqueFd err_;
  bool waited_ = false;
};

// What a command under a scope may reach (Landlock rules), and its private
// temporary directory.
struct Confinement {
  std::vector<platform::LandlockRule> rules;
  std::string tmpdir;
};

// Runs `/bin/sh -c command` in `cwd`, leader of a new process group, with the
// agent's environment, standard input from /dev/null and standard output and
// standard error to two new pipes. With a confinement, the ruleset is built
// here, before the child exists, the child enters it before the exec (so
// every process of the command is held to it, also one that leaves the
// group), and TMPDIR, TMP and TEMP name the temporary directory.
ToolResult<Child> spawn(const std::string& command, const std::string& cwd, const Confinement* confinement = nullptr);

// The published end of a command.
class Completion {
 public:
  Completion() : changed_(0) {}

  bool finished() const;
  // The shell's exit status; absent while running and when a signal ended it.
  std::optional<int> exit_code() const;
  // A failure is recorded: the end could not be made durable.
  bool unknown() const;
  std::optional<std::string> failure() const;

  void complete(std::optional<int> exit_code);
  // A later failure replaces an earlier one.
  void fail(std::string text);

  // Returns once finished or a failure is recorded; callers bound it in time.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool finished_ = false;                // GUARDED_BY(mutex_)
  std::optional<int> exit_code_;         // GUARDED_BY(mutex_)
  std::optional<std::string> failure_;   // GUARDED_BY(mutex_)
  sync::Watch<unsigned> changed_;        // bumped after every change
  unsigned version_ = 0;                 // GUARDED_BY(mutex_)
};

// What the registry, the three tasks of a command and the tools share.
class CommandState {
 public:
  CommandState(std::string id, std::string cwd, std::shared_ptr<OutputSink> output, bool owned);

  const std::string& id() const { return id_; }
  const std::string& cwd() const { return cwd_; }
  bool owned() const { return owned_; }
  const std::shared_ptr<Completion>& completion() const { return completion_; }

  void attach_tree(pid_t group);
  std::optional<pid_t> tree() const;
  bool tree_finished() const { return tree_finished_.load(); }
  // Marks the group finished: from now on its id may be reused and is never
  // signalled. Holds the tree guard, so no terminate() is signalling meanwhile.
  void mark_tree_finished();

  // Keeps only the first error or stop reason.
  void set_error(std::string text);
  std::optional<std::string> error() const;

  // SIGKILL to the whole group, while the group is known not to have ended.
  void terminate();

  // Appends a chunk under the output guard. Blocking.
  ToolResult<bool> append_output(std::string_view bytes);
  // Closes the output under the output guard. Blocking.
  ToolResult<void> close_output();
  // The output's path, read under the output guard. Blocking.
  ToolResult<std::string> output_file() const;
  // The output's path and byte total, read under the output guard.
  ToolResult<std::pair<std::string, std::uint64_t>> output_extent() const;

 private:
  std::string id_;
  std::string cwd_;
  bool owned_;
  std::shared_ptr<Completion> completion_;

  mutable std::mutex output_mutex_;
  std::shared_ptr<OutputSink> output_;  // GUARDED_BY(output_mutex_)

  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;  // GUARDED_BY(error_mutex_)

  mutable std::mutex tree_mutex_;
  std::optional<pid_t> tree_;  // GUARDED_BY(tree_mutex_)
  std::atomic<bool> tree_finished_{false};
};

// Makes the end of a command durable, given its exit code, after its output
// was closed (the finished-command record, the terminal report, the commit
// marker). Blocking; runs on the blocking pool.
using RecordEnd = std::function<ToolResult<void>(const CommandState&, std::optional<int> exit_code)>;

// The durable record of a finished command, `command-<id>.json`.
struct FinishedCommand {
  std::string command_id;
  std::string cwd;          // as text, invalid UTF-8 replaced
  std::string output_file;  // absolute path, as text
  std::uint64_t bytes = 0;  // in the output file when the command ended
  std::uint64_t preview_bytes = 0;
  std::optional<int> exit_code;
  std::optional<std::string> error;  // the key is left out when absent
};

// Compact JSON with the keys commandId, cwd, outputFile, bytes, previewBytes,
// exitCode (null when absent) and error (only when present), in this order.
std::string encode(const FinishedCommand& record);

// 8-4-4-4-12 hexadecimal digits, either letter case.
bool is_command_id(std::string_view id);

// Steps after the record is durable, for commands with an owner: the
// terminal state report and the commit marker. Either may be left empty.
struct EndHooks {
  std::function<ToolResult<void>(const CommandState&, std::optional<int> exit_code, const std::string& output_file)>
      report_terminal;
  std::function<ToolResult<void>(const CommandState&)> commit;
};

// Makes the end of `state` durable: flushes the output file, writes
// `command-<id>.json` in `directory` (temporary file, flush, rename, flush of
// the directory), then, when owned, the terminal report, and the commit
// marker. Blocking.
ToolResult<void> persist_record(const std::string& directory, std::uint64_t preview_bytes, const CommandState& state,
                                std::optional<int> exit_code, const EndHooks& hooks);

// A started task that can be awaited once: nothing, or the text of why it
// did not run to its end (it threw or was cancelled).
class TaskHandle {
 public:
  struct Shared;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool valid() const { return shared_ != nullptr; }
  bool done() const;
  boost::asio::awaitable<std::optional<std::string>> join();
  // The task's shared state (a drain's handle carries its stop request).
  const std::shared_ptr<Shared>& control() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Copies one pipe into the command's output, chunk by chunk, until its end.
TaskHandle start_drain(const boost::asio::any_io_executor& executor, UniqueFd pipe,
                       std::shared_ptr<CommandState> state);

// Waits for the group to end, reaps the shell, awaits both drains, closes the
// output, runs `record_end` and publishes the completion.
TaskHandle start_reap(const boost::asio::any_io_executor& executor, Child child, TaskHandle out,
                      TaskHandle err, std::shared_ptr<CommandState> state, RecordEnd record_end);

// The drains on both pipes, then the reaper, in this order; returns the
// reaper's handle.
TaskHandle start(const boost::asio::any_io_executor& executor, Child child, std::shared_ptr<CommandState> state,
                 RecordEnd record_end);

// Waits until the group of `state` has ended (leader exited but not reaped,
// no live member left) and marks it finished. Watched every 25 ms, together
// with every other group waited for on the same io_context.
boost::asio::awaitable<ToolResult<void>> wait_group(std::shared_ptr<CommandState> state);

// The group has ended? One check, blocking.
ToolResult<bool> group_finished(pid_t group);

}  // namespace computer::tools::command_process
