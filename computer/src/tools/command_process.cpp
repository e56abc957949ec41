/*
 * Runs each agent shell command as a process group of its own and carries it to a durable end.
 * spawn starts /bin/sh, through posix_spawn or the confined launcher, with both output pipes.
 * start then launches two drain coroutines that copy the pipes into the CommandState's output
 * sink, and a reaper that waits through the shared GroupPoller until every member of the group has
 * ended. The reaper then reaps the shell, asks the drains to stop once their pipes are empty,
 * joins them, closes the output, runs the record callback on the blocking pool and publishes the
 * result on the Completion. The tree guard and tree_finished_ flag keep terminate() from
 * signalling a group id once its leader may have been reaped, and persist_record writes
 * command-<id>.json by temporary file and rename.
 */
#include "tools/command_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking.h"
#include "platform/platform.h"
#include "sync/notify.h"
#include "tools/command_confined.h"
#include "tools/random.h"
#include "utf8.h"

// Passed unchanged to posix_spawn, so the shell inherits the agent's whole environment.
extern char** environ;

namespace computer::tools::command_process {

namespace asio = boost::asio;

namespace {

// At 25 ms the process table is read at most 40 times a second, however many groups are waited
// for.
constexpr auto kGroupPollInterval = std::chrono::milliseconds(25);

// Reaps `pid`, retrying while interrupted.
pid_t wait_pid(pid_t pid, int* status) {
  for (;;) {
    pid_t got = ::waitpid(pid, status, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      waited_(std::exchange(other.waited_, true)) {}

// A moved-from child has pid -1 and waited_ true, so its destructor does nothing.
Child::~Child() {
  if (pid_ <= 0 || waited_) return;
  // The shell is not reaped yet, so its group id still belongs to it: the
  // whole group is killed, then the shell is reaped so that no zombie stays.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // The status is discarded; only the reaping matters here.
  int status = 0;
  wait_pid(pid_, &status);
}

// waited_ is set even when waitpid fails, so the destructor never kills or waits again after an
// attempt.
SysResult<int> Child::wait() {
  int status = 0;
  pid_t got = wait_pid(pid_, &status);
  waited_ = true;
  if (got < 0) return std::unexpected(SysError::last());
  return status;
}

// ---------------------------------------------------------------------------
// Spawn

namespace {

// Owns the spawn file actions and attributes; each flag is set only after its init succeeded, so
// an early return destroys only what was initialised.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnActions() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

// Every early return closes all four pipe ends through UniqueFd. On success the parent's write
// ends are closed here as well, leaving the spawned processes as their only writers, so a drain
// sees end of file once they are all gone.
ToolResult<Child> spawn(const std::string& command, const std::string& cwd, const Confinement* confinement) {
  // The shell would see only the text before the first NUL: another command.
  if (command.find('\0') != std::string::npos) {
    return std::unexpected(ToolError::failed("command must not contain NUL bytes"));
  }
  int out_fds[2];
  // The pipes are close-on-exec, so only the copies placed on descriptors 1 and 2 survive into the
  // shell; the read ends and original write ends do not leak into the command.
  if (platform::pipe_cloexec(out_fds) != 0) return std::unexpected(ToolError::last_os_error());
  UniqueFd out_read(out_fds[0]);
  UniqueFd out_write(out_fds[1]);
  int err_fds[2];
  if (platform::pipe_cloexec(err_fds) != 0) return std::unexpected(ToolError::last_os_error());
  UniqueFd err_read(err_fds[0]);
  UniqueFd err_write(err_fds[1]);

  // The confined path builds its own child and uses none of the posix_spawn setup below.
  if (confinement) {
    auto pid = spawn_confined_shell(command, cwd, out_write.get(), err_write.get(), *confinement);
    if (!pid) return std::unexpected(pid.error());
    return Child(*pid, std::move(out_read), std::move(err_read));
  }

  SpawnActions spawn_actions;
  // posix_spawn functions return the error number instead of setting errno, so the code is
  // converted directly.
  auto fail = [](int code) { return std::unexpected(ToolError::from(SysError::from_errno(code))); };
  int rc = posix_spawn_file_actions_init(&spawn_actions.actions);
  if (rc != 0) return fail(rc);
  spawn_actions.actions_ready = true;
  posix_spawn_file_actions_t* actions = &spawn_actions.actions;
  if ((rc = posix_spawn_file_actions_addchdir_np(actions, cwd.c_str())) != 0) return fail(rc);
  // Standard input from /dev/null, so a command that reads input gets end of file at once instead
  // of waiting.
  if ((rc = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0) return fail(rc);
  if ((rc = posix_spawn_file_actions_adddup2(actions, out_write.get(), STDOUT_FILENO)) != 0) return fail(rc);
  if ((rc = posix_spawn_file_actions_adddup2(actions, err_write.get(), STDERR_FILENO)) != 0) return fail(rc);

  rc = posix_spawnattr_init(&spawn_actions.attributes);
  if (rc != 0) return fail(rc);
  spawn_actions.attributes_ready = true;
  posix_spawnattr_t* attributes = &spawn_actions.attributes;
  // A new group led by the shell; no signal blocked, and every signal at its
  // default action: the agent may ignore SIGPIPE, which a shell pipeline
  // such as `yes | head` must not inherit.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // Process group 0 makes the child leader of a new group whose id equals its pid, which is what
  // Child, terminate() and the group poller rely on.
  if ((rc = posix_spawnattr_setpgroup(attributes, 0)) != 0) return fail(rc);
  if ((rc = posix_spawnattr_setsigmask(attributes, &empty)) != 0) return fail(rc);
  if ((rc = posix_spawnattr_setsigdefault(attributes, &defaults)) != 0) return fail(rc);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if ((rc = posix_spawnattr_setflags(attributes, flags)) != 0) return fail(rc);

  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string text = command;
  // argv needs mutable char pointers, hence the local string copies whose buffers stay alive until
  // posix_spawn returns.
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, shell.c_str(), actions, attributes, argv, environ);
  if (rc != 0) return fail(rc);
  // A non-positive pid could not name the new group, and negating it in kill would address other
  // processes.
  if (pid <= 0) return std::unexpected(ToolError::failed("native command has no process identity"));
  return Child(pid, std::move(out_read), std::move(err_read));
}

// ---------------------------------------------------------------------------
// Completion

bool Completion::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<int> Completion::exit_code() const {
  std::lock_guard lock(mutex_);
  // exit_code_ is empty also after a signal ended the shell, so nullopt can mean either still
  // running or no exit status.
  return finished_ ? exit_code_ : std::nullopt;
}

bool Completion::unknown() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

std::optional<std::string> Completion::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// The lock is released before notifying, so a woken waiter can take it at once to read the new
// state.
void Completion::complete(std::optional<int> exit_code) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    exit_code_ = exit_code;
  }
  changed_.send(0);
}

// Leaves finished_ untouched: a failed end makes unknown() true, and wait() returns on either
// condition.
void Completion::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  changed_.send(0);
}

asio::awaitable<void> Completion::wait() {
  // Subscribed before looking, so that a change in between is not missed.
  auto receiver = changed_.subscribe();
  for (;;) {
    // Checked first, so a wait that starts after completion returns without waiting for a change.
    if (finished() || unknown()) co_return;
    bool changed = co_await receiver.changed();
    // When the watch reports no further change, the wait ends without a result.
    if (!changed) co_return;
  }
}

// ---------------------------------------------------------------------------
// CommandState

CommandState::CommandState(std::string id, std::string cwd, std::shared_ptr<OutputSink> output, bool owned)
    : id_(std::move(id)),
      cwd_(std::move(cwd)),
      owned_(owned),
      completion_(std::make_shared<Completion>()),
      output_(std::move(output)) {}

void CommandState::attach_tree(pid_t group) {
  std::lock_guard lock(tree_mutex_);
  tree_ = group;
}

std::optional<pid_t> CommandState::tree() const {
  std::lock_guard lock(tree_mutex_);
  return tree_;
}

// Stored under tree_mutex_, so it cannot slip in between terminate()'s re-check and its kill.
void CommandState::mark_tree_finished() {
  std::lock_guard lock(tree_mutex_);
  tree_finished_.store(true);
}

// First writer wins; later errors, such as a drain failure after a quota stop, are dropped.
void CommandState::set_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = std::move(text);
}

std::optional<std::string> CommandState::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void CommandState::terminate() {
  // Fast unlocked exits; the authoritative check is repeated under the guard below.
  if (completion_->finished()) return;
  if (tree_finished_.load()) return;
  std::lock_guard lock(tree_mutex_);
  // Checked again under the guard: the group is marked finished under it
  // before its leader is reaped, so the id signalled here is still ours.
  if (tree_ && !tree_finished_.load()) ::kill(-*tree_, SIGKILL);
}

// The output guard serialises the two drains, so the sink sees one append at a time.
ToolResult<bool> CommandState::append_output(std::string_view bytes) {
  std::lock_guard lock(output_mutex_);
  if (!output_) return std::unexpected(ToolError::failed("command output is unavailable"));
  return output_->append(bytes);
}

ToolResult<void> CommandState::close_output() {
  std::lock_guard lock(output_mutex_);
  if (!output_) return std::unexpected(ToolError::failed("command output is unavailable"));
  return output_->close();
}

// ---------------------------------------------------------------------------
// Task handles

struct TaskHandle::Shared {
  std::mutex mutex;
  // Set once by end(), read by done() and join().
  bool done = false;                  // GUARDED_BY(mutex)
  std::optional<std::string> failure;  // GUARDED_BY(mutex)
  // Sends true once the task has ended, waking join().
  sync::Watch<bool> finished{false};

  // Asks a drain to stop once its pipe has nothing more to give right now.
  std::atomic<bool> finishing{false};
  // Wakes a drain parked waiting for readability so it re-reads the finishing flag.
  sync::Notify finish;

  void end(std::optional<std::string> why) {
    {
      std::lock_guard lock(mutex);
      done = true;
      failure = std::move(why);
    }
    finished.send(true);
  }
  void request_finish() {
    // The flag is stored before notifying, so a drain woken by the notify sees it set.
    finishing.store(true);
    finish.notify_one();
  }
};

bool TaskHandle::done() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

// Subscribed before the first look at done, so an end between the check and the wait is still
// seen.
asio::awaitable<std::optional<std::string>> TaskHandle::join() {
  if (!shared_) co_return std::nullopt;
  auto receiver = shared_->finished.subscribe();
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->done) co_return shared_->failure;
    }
    bool changed = co_await receiver.changed();
    // The watch closing without done set is reported as a cancellation.
    if (!changed) co_return std::optional<std::string>("task was cancelled");
  }
}

namespace {

template <typename Work>
TaskHandle start_task(const asio::any_io_executor& executor, std::shared_ptr<TaskHandle::Shared> shared,
                      Work work) {
  // co_spawn calls this with a null pointer on normal return, otherwise with the exception that
  // ended the coroutine; its message becomes the task's failure text.
  auto on_end = [shared](std::exception_ptr error) {
    if (!error) {
      shared->end(std::nullopt);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      shared->end(std::string(e.what()));
    } catch (...) {
      shared->end(std::string("task panicked"));
    }
  };
  // The work runs on executor; the returned handle shares end state with on_end.
  asio::co_spawn(executor, std::move(work), std::move(on_end));
  return TaskHandle(std::move(shared));
}

// ---------------------------------------------------------------------------
// Drain

asio::awaitable<void> drain(UniqueFd fd, std::shared_ptr<CommandState> state,
                            std::shared_ptr<TaskHandle::Shared> control) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Ownership of the descriptor passes to the stream descriptor, which closes it when the drain
  // returns.
  asio::posix::stream_descriptor pipe(executor, fd.release());
  boost::system::error_code ec;
  // Non-blocking, so the read below returns EAGAIN instead of stalling the executor thread.
  pipe.non_blocking(true, ec);
  if (ec) {
    state->set_error(SysError::from_errno(ec.value()).message());
    co_return;
  }
  std::vector<char> buffer(kChunkBytes, 0);
  for (;;) {
    ssize_t got;
    do {
      // Direct reads in a loop; asio is used only to wait for readability.
      got = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    // End of file: every writer of this pipe has closed it.
    if (got == 0) co_return;
    if (got < 0) {
      int code = errno;
      if (code != EAGAIN && code != EWOULDBLOCK) {
        state->set_error(SysError::from_errno(code).message());
        co_return;
      }
      // Nothing buffered. Once the group has ended, what is left can only
      // come from a process that escaped the group: stop here.
      if (control->finishing.load()) co_return;
      auto readable = pipe.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::as_tuple(asio::use_awaitable));
      auto finish = control->finish.async_notified(asio::as_tuple(asio::use_awaitable));
      // Whichever comes first, readable data or a finish request, resumes the drain; errors from
      // either are ignored and the loop simply reads again.
      auto first = std::move(readable) || std::move(finish);
      co_await std::move(first);
      continue;
    }
    // The chunk is copied because buffer is reused by the next read while the blocking job may
    // still run.
    auto job = [state, chunk = std::string(buffer.data(), static_cast<std::size_t>(got))]() {
      return state->append_output(chunk);
    };
    auto appended = co_await blocking::run(job);
    if (!appended) {
      state->set_error(appended.error().message);
      // Output can no longer be stored, so the command is killed instead of running on unrecorded.
      state->terminate();
      co_return;
    }
    // False means the sink's quota is exhausted and nothing of this chunk was written.
    if (!*appended) {
      state->set_error(std::string(kQuotaExceeded));
      state->terminate();
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// Group watching: one poll every 25 ms serves every group waited for on the
// same io_context, with one look at the process table.

class GroupPoller : public asio::execution_context::service {
 public:
  using key_type = GroupPoller;
  // Asio service identity: use_service creates one GroupPoller per execution context.
  static inline asio::execution_context::id id;

  struct Waiter {
    sync::Notify notify;
    std::optional<ToolResult<void>> result;  // GUARDED_BY(GroupPoller::mutex_)
    // Handed to the platform check with each poll and stored back, so successive polls can follow
    // a surviving member.
    int witness = 0;  // a member last seen alive; GUARDED_BY(GroupPoller::mutex_)
  };

  explicit GroupPoller(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Registers `waiter` for `group`; starts the poll when it is not running.
  void add(const asio::any_io_executor& executor, pid_t group, std::shared_ptr<Waiter> waiter) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      // A multimap, as several waiters may watch the same group.
      waiters_.emplace(group, std::move(waiter));
      // running_ ensures at most one poll loop per context; it is cleared under the same lock when
      // the loop stops.
      if (!running_) running_ = start = true;
    }
    // Spawned outside the lock; the new loop takes the lock itself.
    if (start) asio::co_spawn(executor, poll(), asio::detached);
  }

  // Removes only this waiter; it finds nothing when the poll loop already erased it while
  // delivering a result.
  void remove(pid_t group, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto range = waiters_.equal_range(group);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == waiter) {
        waiters_.erase(it);
        return;
      }
    }
  }

  std::optional<ToolResult<void>> take_result(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    // Moving out leaves the optional engaged but moved-from for any later take.
    return std::move(waiter->result);
  }

 private:
  // Drops every waiter when the execution context shuts down.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    waiters_.clear();
  }

  asio::awaitable<void> poll() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      std::vector<int> groups;
      auto witnesses = std::make_shared<std::vector<int>>();
      {
        std::lock_guard lock(mutex_);
        // Stopping here under the lock pairs with add(): a waiter added afterwards sees running_
        // false and starts a new loop.
        if (waiters_.empty()) {
          running_ = false;
          co_return;
        }
        // upper_bound skips to the next distinct group, so a group with three waiters is checked
        // once, e.g. keys {100,100,200} give groups [100,200].
        for (auto it = waiters_.begin(); it != waiters_.end(); it = waiters_.upper_bound(it->first)) {
          groups.push_back(it->first);
          witnesses->push_back(it->second->witness);
        }
      }
      auto job = [groups, witnesses]() -> ToolResult<std::vector<int>> {
        std::vector<int> status(groups.size(), 0);
        // One call checks all groups. Per group status: negative is a negated errno, 1 means
        // ended, anything else means still alive.
        int rc = platform::process_groups_finished(groups.data(), groups.size(), status.data(), witnesses->data());
        if (rc == -1) return std::unexpected(ToolError::last_os_error());
        if (rc == platform::kGroupStatusUnavailable) {
          return std::unexpected(ToolError::failed("native command process group status is unavailable"));
        }
        if (rc == platform::kGroupStatusIncomplete) {
          return std::unexpected(ToolError::failed("incomplete native process group status"));
        }
        return status;
      };
      auto checked = co_await blocking::run(job);
      std::vector<std::shared_ptr<Waiter>> woken;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < groups.size(); ++i) {
          std::optional<ToolResult<void>> result;
          // A failure of the whole check is delivered to every waiter of every group, ending all
          // their waits.
          if (!checked) {
            result.emplace(std::unexpected(checked.error()));
          } else if ((*checked)[i] < 0) {
            result.emplace(std::unexpected(ToolError::from(SysError::from_errno(-(*checked)[i]))));
          } else if ((*checked)[i] == 1) {
            result.emplace();
          }
          auto range = waiters_.equal_range(groups[i]);
          if (!result) {
            // Still running: the witnesses, possibly updated by the check, are kept for the next
            // poll.
            for (auto it = range.first; it != range.second; ++it) it->second->witness = (*witnesses)[i];
            continue;
          }
          for (auto it = range.first; it != range.second; ++it) {
            it->second->result = *result;
            woken.push_back(it->second);
          }
          // Waiters with a result leave the table; a later add for the same group starts a fresh
          // wait.
          waiters_.erase(range.first, range.second);
        }
      }
      // Notified after the lock is released, so a woken wait_group can call take_result at once.
      for (auto& waiter : woken) waiter->notify.notify_one();
      timer.expires_after(kGroupPollInterval);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  std::mutex mutex_;
  std::multimap<pid_t, std::shared_ptr<Waiter>> waiters_;  // GUARDED_BY(mutex_)
  bool running_ = false;                                   // GUARDED_BY(mutex_)
};

// Unregisters a waiter whose wait ends early (its task was cancelled).
struct WaiterRegistration {
  // Declared before add() in wait_group, so its destructor unregisters on every exit path,
  // cancellation included.
  GroupPoller& poller;
  pid_t group;
  std::shared_ptr<GroupPoller::Waiter> waiter;
  ~WaiterRegistration() { poller.remove(group, waiter); }
};

// ---------------------------------------------------------------------------
// Reap

asio::awaitable<void> reap(Child child, TaskHandle out, TaskHandle err, std::shared_ptr<TaskHandle::Shared> out_control,
                           std::shared_ptr<TaskHandle::Shared> err_control, std::shared_ptr<CommandState> state,
                           RecordEnd record_end) {
  auto completion = state->completion();
  // Waits for every member of the group, not only the shell, so late writers have finished before
  // the pipes are drained to the end.
  auto group_ended = co_await wait_group(state);
  if (!group_ended) {
    std::string message = group_ended.error().message;
    state->set_error(message);
    completion->fail(message);
    // The group is killed while its leader still holds its id, then marked
    // finished before the leader is reaped (when `child` is dropped), so that
    // nothing signals the id once the system may reuse it.
    state->terminate();
    // Marked before returning; dropping child when this coroutine ends then kills the group again
    // and reaps the shell.
    state->mark_tree_finished();
    if (out_control) out_control->request_finish();
    if (err_control) err_control->request_finish();
    co_return;
  }
  // The shell is the group leader and wait_group already saw the group end, so this waitpid
  // returns at once.
  auto status = child.wait();
  // Every member of the group has ended, so what they wrote is in the pipes:
  // the drains take it and stop, even when a process that left the group
  // still holds a pipe open.
  if (out_control) out_control->request_finish();
  if (err_control) err_control->request_finish();
  // Both drains are joined before the output is closed, so no append can follow the close.
  auto out_failure = co_await out.join();
  if (out_failure) state->set_error(*out_failure);
  auto err_failure = co_await err.join();
  if (err_failure) state->set_error(*err_failure);
  state->mark_tree_finished();

  std::optional<int> exit_code;
  if (!status) {
    state->set_error(status.error().message());
  } else if (WIFEXITED(*status)) {
    exit_code = WEXITSTATUS(*status);
  }

  // The output is closed first, so record_end sees the final byte total.
  auto job = [state, record_end = std::move(record_end), exit_code]() -> ToolResult<void> {
    auto closed = state->close_output();
    if (!closed) return closed;
    if (record_end) return record_end(*state, exit_code);
    return {};
  };
  auto recorded = co_await blocking::run(job);
  if (recorded) {
    completion->complete(exit_code);
  } else {
    // Failure leaves finished false and sets unknown(), so waiters still wake through
    // Completion::wait.
    completion->fail("command record failed: " + recorded.error().text());
  }
}

}  // namespace

asio::awaitable<ToolResult<void>> wait_group(std::shared_ptr<CommandState> state) {
  auto group = state->tree();
  if (!group) co_return std::unexpected(ToolError::failed("native command group is missing"));
  auto executor = co_await asio::this_coro::executor;
  // The poller is found through the executor's context, so all waits on one io_context share a
  // single poll loop.
  auto& poller = asio::use_service<GroupPoller>(asio::query(executor, asio::execution::context));
  auto waiter = std::make_shared<GroupPoller::Waiter>();
  WaiterRegistration registration{poller, *group, waiter};
  // Registered only after registration exists, so a cancellation at any later suspension point
  // unregisters the waiter.
  poller.add(executor, *group, waiter);
  for (;;) {
    co_await waiter->notify.notified();
    auto result = poller.take_result(waiter);
    // A wake-up without a stored result is ignored and the wait goes on.
    if (!result) continue;
    // Only a confirmed end marks the group finished; an error result leaves the id still open to
    // signals.
    if (*result) state->mark_tree_finished();
    co_return std::move(*result);
  }
}

ToolResult<bool> group_finished(pid_t group) {
  int status = 0;
  // A single synchronous check with no witnesses, for callers outside the poll loop.
  int rc = platform::process_groups_finished(&group, 1, &status, nullptr);
  if (rc == -1) return std::unexpected(ToolError::last_os_error());
  if (rc == platform::kGroupStatusUnavailable) {
    return std::unexpected(ToolError::failed("native command process group status is unavailable"));
  }
  if (rc == platform::kGroupStatusIncomplete) {
    return std::unexpected(ToolError::failed("incomplete native process group status"));
  }
  if (status < 0) return std::unexpected(ToolError::from(SysError::from_errno(-status)));
  // Any non-negative status other than 1 means the group still has a live member.
  return status == 1;
}

TaskHandle start_drain(const asio::any_io_executor& executor, UniqueFd pipe, std::shared_ptr<CommandState> state) {
  auto shared = std::make_shared<TaskHandle::Shared>();
  // shared serves both as the handle's end state and as the drain's control, the channel through
  // which reap requests a stop.
  return start_task(executor, shared, drain(std::move(pipe), std::move(state), shared));
}

TaskHandle start_reap(const asio::any_io_executor& executor, Child child, TaskHandle out, TaskHandle err,
                      std::shared_ptr<CommandState> state, RecordEnd record_end) {
  auto shared = std::make_shared<TaskHandle::Shared>();
  // The control pointers are taken before the handles are moved into reap, which needs both.
  auto out_control = out.control();
  auto err_control = err.control();
  return start_task(executor, shared,
                    reap(std::move(child), std::move(out), std::move(err), std::move(out_control),
                         std::move(err_control), std::move(state), std::move(record_end)));
}

TaskHandle start(const asio::any_io_executor& executor, Child child, std::shared_ptr<CommandState> state,
                 RecordEnd record_end) {
  // The pipes are taken before child is moved into the reaper; the drains are running before the
  // reaper starts waiting.
  TaskHandle out = start_drain(executor, child.take_stdout(), state);
  TaskHandle err = start_drain(executor, child.take_stderr(), state);
  return start_reap(executor, std::move(child), std::move(out), std::move(err), std::move(state),
                    std::move(record_end));
}

}  // namespace computer::tools::command_process

// ---------------------------------------------------------------------------
// The finished-command record

namespace computer::tools::command_process {

namespace {

// Writes all of `text` to `fd`, retrying partial and interrupted writes.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A partial write shortens text by the count written, e.g. 10 bytes with 6 written leaves 4
    // for the next round.
    ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

ToolResult<void> flush_file(const std::string& path) {
  int fd;
  do {
    // Opened for writing only to flush data already written by the sink.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ToolError::last_os_error());
  UniqueFd file(fd);
  if (platform::full_flush(file.get()) != 0) return std::unexpected(ToolError::last_os_error());
  return {};
}

// Temporary file next to `final_path`, then a rename onto it.
ToolResult<void> replace_durably(const std::string& directory, const std::string& id, const std::string& text) {
  std::string final_path = directory + "/command-" + id + ".json";
  // The random part keeps temporary names distinct; O_EXCL then refuses any existing file, and
  // O_NOFOLLOW refuses a symbolic link.
  std::string temporary = directory + "/command-" + id + "." + random::uuid_v4() + ".tmp";
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ToolError::last_os_error());
  UniqueFd file(fd);
  // Every failure after the temporary file exists removes it.
  auto fail = [&temporary](int code) {
    ::unlink(temporary.c_str());
    return std::unexpected(ToolError::from(SysError::from_errno(code)));
  };
  if (!write_all(file.get(), text)) return fail(errno);
  // The data is flushed before the rename, so the final name never points at a file whose contents
  // are not yet durable.
  if (platform::full_flush(file.get()) != 0) return fail(errno);
  file.reset();
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) return fail(errno);
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ToolError::last_os_error());
  UniqueFd dir(fd);
  // Flushing the directory makes the rename itself durable.
  if (platform::flush_directory(dir.get()) != 0) return std::unexpected(ToolError::last_os_error());
  return {};
}

}  // namespace

bool is_command_id(std::string_view id) {
  // 36 characters: 32 hexadecimal digits and four dashes at offsets 8, 13, 18 and 23, e.g.
  // 123e4567-e89b-12d3-a456-426614174000.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string encode(const FinishedCommand& record) {
  // ordered_json keeps keys in insertion order, which fixes the key order of the record.
  nlohmann::ordered_json json;
  json["commandId"] = record.command_id;
  json["cwd"] = record.cwd;
  json["outputFile"] = record.output_file;
  json["bytes"] = record.bytes;
  json["previewBytes"] = record.preview_bytes;
  json["exitCode"] = record.exit_code ? nlohmann::ordered_json(*record.exit_code) : nlohmann::ordered_json(nullptr);
  if (record.error) json["error"] = *record.error;
  // dump throws on strings that are not valid UTF-8; persist_record turns that into an error.
  return json.dump();
}

ToolResult<std::pair<std::string, std::uint64_t>> CommandState::output_extent() const {
  std::lock_guard lock(output_mutex_);
  if (!output_) return std::unexpected(ToolError::failed("command output is unavailable"));
  return std::pair<std::string, std::uint64_t>(output_->path(), output_->bytes());
}

ToolResult<std::string> CommandState::output_file() const {
  std::lock_guard lock(output_mutex_);
  if (!output_) return std::unexpected(ToolError::failed("command output is unavailable"));
  return output_->path();
}

ToolResult<void> persist_record(const std::string& directory, std::uint64_t preview_bytes, const CommandState& state,
                                std::optional<int> exit_code, const EndHooks& hooks) {
  auto extent = state.output_extent();
  if (!extent) return std::unexpected(extent.error());
  // The output file is made durable before the record that states its size.
  auto flushed = flush_file(extent->first);
  if (!flushed) return flushed;

  FinishedCommand record;
  record.command_id = state.id();
  record.cwd = utf8::decode_lossy(state.cwd());
  record.output_file = utf8::decode_lossy(extent->first);
  record.bytes = extent->second;
  record.preview_bytes = preview_bytes;
  record.exit_code = exit_code;
  record.error = state.error();
  // Checked before the id becomes part of file names, so those names hold only hexadecimal digits
  // and dashes.
  if (!is_command_id(record.command_id)) {
    return std::unexpected(ToolError::failed("unknown command: " + record.command_id));
  }
  std::string text;
  try {
    text = encode(record);
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::failed(std::string("unencodable command record: ") + e.what()));
  }
  auto written = replace_durably(directory, record.command_id, text);
  if (!written) return written;
  // The terminal report is only for owned commands; commit runs only after the record and any
  // report succeeded.
  if (state.owned() && hooks.report_terminal) {
    auto reported = hooks.report_terminal(state, exit_code, record.output_file);
    if (!reported) return reported;
  }
  if (hooks.commit) return hooks.commit(state);
  return {};
}

}  // namespace computer::tools::command_process
