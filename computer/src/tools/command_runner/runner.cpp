// Starting, finding, collecting and closing commands.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "blocking.h"
#include "durable_file.h"
#include "files.h"
#include "home_trust.h"
#include "log_line.h"
#include "scope/landlock_rules.h"
#include "sync/time_limit.h"
#include "tools/random.h"
#include "tools/command_runner.h"
#include "tools/command_runner/activity.h"
#include "tools/command_runner/output_file.h"
#include "tools/command_runner/ownership.h"
#include "tools/command_runner/paths.h"
#include "tools/command_runner/tmpdirs.h"
#include "tools/command_runner/working_directory.h"

namespace computer::tools {

namespace asio = boost::asio;
namespace ownership = command_runner::ownership;
using command_output::CommandOutput;
using command_process::CommandState;
using command_process::TaskHandle;

namespace {

// Given to the completion of a command rebuilt at start (see unresolved_command), next to the
// separate "fault" error set on its state.
constexpr std::string_view kRestartedFailure = "executor restarted without durable tree-terminal evidence";

// Shorthand for a plain failed ToolError carrying `message`.
ToolError failure(std::string message) { return ToolError::failed(std::move(message)); }

// A command left running by a previous process, whose end was never made
// durable: it is registered as failed with the reason "fault".
ToolResult<CommandRunner::Command> unresolved_command(const command_output::OutputOptions& options,
                                                      const ownership::Unresolved& left) {
  // The output file's current size, read with lstat so a link at that path is not followed, tells
  // CommandOutput::resume where the existing output ends; if this fails, initialize logs the
  // command and skips it.
  struct stat status{};
  if (::lstat(left.output_file.c_str(), &status) != 0) return std::unexpected(ToolError::last_os_error());
  auto output = CommandOutput::resume(options, left.output_file, static_cast<std::uint64_t>(status.st_size));
  if (!output) return std::unexpected(output.error());
  std::shared_ptr<CommandOutput> shared(std::move(*output));
  // The last argument is the same `owned` flag start_locked passes, so a rebuilt command is
  // treated as owned.
  auto state =
      std::make_shared<CommandState>(left.id, left.cwd, std::make_shared<command_runner::OutputFile>(shared), true);
  // The error becomes the termination reason that collect reports; failing the completion then
  // wakes anything waiting in `ended`.
  state->set_error(std::string(ownership::kFaultError));
  state->completion()->fail(std::string(kRestartedFailure));
  return CommandRunner::Command{std::move(state), std::move(shared)};
}

// The end of a command made durable: its record, for an owned command the
// terminal report, then the commit marker.
ToolResult<void> record_end(const std::string& directory, const CommandState& state, std::optional<int> exit_code) {
  // Both hooks capture `directory` by reference, so they are only valid during this persist_record
  // call, while the argument is alive.
  command_process::EndHooks hooks;
  hooks.report_terminal = [&directory](const CommandState& ended, std::optional<int> code,
                                       const std::string& output_file) {
    return ownership::report(directory, ended.id(), protocol::CommandState::Terminal,
                             ownership::minimum_revision(protocol::CommandState::Terminal), true, code, ended.error(),
                             output_file);
  };
  hooks.commit = [&directory](const CommandState& ended) { return ownership::commit(directory, ended.id()); };
  return command_process::persist_record(directory, static_cast<std::uint64_t>(CommandRunner::kPreviewBytes), state,
                                         exit_code, hooks);
}

// Completes once the command finished or its end failed.
asio::awaitable<bool> ended(std::shared_ptr<command_process::Completion> completion) {
  // The wait is taken before suspending; the value is always true and only lets this be bounded by
  // sync::within in collect.
  auto waiting = completion->wait();
  co_await std::move(waiting);
  co_return true;
}

}  // namespace

// landlock_ is true only when the scope is confined and commands can be confined here; when it is
// false, a confined scope either refuses starts or, with best_effort, runs commands with no tmpdir
// and no confinement.
CommandRunner::CommandRunner(std::string directory, CommandScope scope)
    : directory_(std::move(directory)),
      scope_(std::move(scope)),
      landlock_(scope_.scope.confined() && scope::commands_confinable()) {}

// Rebuilt commands are terminated here too, although they have no reaper to stop.
CommandRunner::~CommandRunner() {
  // The reapers own what they need (their state and the directory), so they
  // run on to their end after the runner is gone.
  closed_.store(true);
  std::lock_guard lock(registry_mutex_);
  for (auto& [id, live] : registry_) live.command.state->terminate();
  registry_.clear();
}

// Every CommandOutput, new or resumed, shares the runner's directory and the same size and preview
// limits.
command_output::OutputOptions CommandRunner::output_options() const {
  return command_output::OutputOptions{directory_, kMaxOutputBytes, kPreviewBytes};
}

// Steps run in a fixed order: prepare the directory, clear old tmpdirs, recover ownership, list
// unresolved commands, and only then build the runner. A failure in any of these steps fails
// initialization, but a single command that cannot be rebuilt is only logged.
ToolResult<std::shared_ptr<CommandRunner>> CommandRunner::initialize(std::string directory, CommandScope scope) {
  if (auto made = home_trust::prepare_directory(directory); !made) return std::unexpected(ToolError::from(made.error()));
  // No command of this process runs yet; those of a previous one are gone
  // (or, orphaned by a crash, no longer the runner's to keep).
  command_runner::tmpdirs::remove_all(directory);
  auto recovered = ownership::recover(directory);
  if (!recovered) return std::unexpected(recovered.error());
  auto left = ownership::unresolved(directory);
  if (!left) return std::unexpected(left.error());

  auto runner = std::make_shared<CommandRunner>(std::move(directory), std::move(scope));
  for (const ownership::Unresolved& command : *left) {
    auto rebuilt = unresolved_command(runner->output_options(), command);
    if (!rebuilt) {
      log_line("computer could not restore command " + command.id + ": " + rebuilt.error().message);
      continue;
    }
    // A rebuilt entry gets a default TaskHandle, so reaper.valid() is false: start_locked does not
    // count it and close does not queue it for joining.
    runner->registry_.emplace(command.id, LiveCommand{std::move(*rebuilt), TaskHandle()});
  }
  return runner;
}

// Returns a copy of the Command, whose members are shared pointers, so it stays usable after the
// lock is released, even if reclaim erases the entry.
std::optional<CommandRunner::Command> CommandRunner::registered(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return std::nullopt;
  return it->second.command;
}

// ---------------------------------------------------------------------------
// Start

asio::awaitable<ToolResult<CommandRunner::Started>> CommandRunner::start_internal(
    std::string command, std::string cwd, std::optional<nlohmann::json> owner,
    std::optional<std::string> source_invocation_id) {
  if (auto valid = files::validate_local_path(cwd, true); !valid) {
    co_return std::unexpected(ToolError::from(valid.error()));
  }
  // Under a scope the shell starts in the resolved directory, the one that
  // was checked; the command keeps `cwd` as given for its receivers.
  std::string spawn_cwd = cwd;
  if (scope_.scope.confined()) {
    // The lambda owns copies of the scope and cwd because it runs on a blocking thread.
    auto check = [scope = scope_.scope, cwd] { return command_runner::allowed_working_directory(scope, cwd); };
    auto allowed = co_await blocking::run(check);
    if (!allowed) co_return std::unexpected(allowed.error());
    // A confined scope without Landlock is refused unless it is best effort; in that case
    // landlock_ stays false, so prepare makes no tmpdir and spawn gets no confinement.
    if (!landlock_ && !scope_.best_effort) {
      co_return std::unexpected(
          failure("commands cannot be confined to the allowed folders: the kernel lacks Landlock"));
    }
    spawn_cwd = std::move(*allowed);
  }
  // Both permits are held until start_locked finishes, so one start's count check and registry
  // insert cannot interleave with another's; start_lock_ is always taken first.
  auto start_permit = co_await start_lock_.acquire();
  auto ownership_permit = co_await ownership_lock_.acquire();
  auto starting = start_locked(std::move(command), std::move(cwd), std::move(spawn_cwd), std::move(owner),
                               std::move(source_invocation_id));
  co_return co_await std::move(starting);
}

// Removal is blocking filesystem work, so it runs in blocking::run. tmpdirs::remove logs its own
// failures, so the lambda always succeeds.
asio::awaitable<void> CommandRunner::remove_tmpdirs(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto remove = [directory = directory_, ids]() -> ToolResult<void> {
    for (const std::string& id : ids) command_runner::tmpdirs::remove(directory, id);
    return {};
  };
  co_await blocking::run(remove);
}

// Finished entries are taken out under the mutex, but their reapers are joined only after it is
// released, so the lock is never held across a suspension. Tmpdirs are removed only after their
// reaper has been joined.
asio::awaitable<void> CommandRunner::reclaim() {
  std::vector<TaskHandle> reapers;
  std::vector<std::string> tmpdirs;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto it = registry_.begin(); it != registry_.end();) {
      if (it->second.command.state->completion()->finished()) {
        reapers.push_back(std::move(it->second.reaper));
        if (it->second.tmpdir) tmpdirs.push_back(it->first);
        it = registry_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TaskHandle& reaper : reapers) {
    auto joining = reaper.join();
    co_await std::move(joining);
  }
  auto removing = remove_tmpdirs(std::move(tmpdirs));
  co_await std::move(removing);
}

asio::awaitable<ToolResult<CommandRunner::Started>> CommandRunner::start_locked(
    std::string command, std::string cwd, std::string spawn_cwd, std::optional<nlohmann::json> owner,
    std::optional<std::string> source_invocation_id) {
  // Checked only after both permits are held, so a close during the wait for them is seen here.
  if (closed_.load()) co_return std::unexpected(failure("command runner is closed"));
  auto reclaiming = reclaim();
  co_await std::move(reclaiming);
  {
    // Commands a previous process left (registered as failed at start) run
    // nothing here and do not count: counting them, a few crashes would
    // refuse every command from then on.
    std::lock_guard lock(registry_mutex_);
    std::size_t started_here = 0;
    // Only entries with a valid reaper count, which means commands spawned by this process.
    for (const auto& [id, live] : registry_) started_here += live.reaper.valid() ? 1 : 0;
    if (started_here >= kMaxCommands) co_return std::unexpected(failure("too many running commands"));
  }

  // The output file, and for an owned command its owner record, exist
  // durably before anything runs.
  struct Prepared {
    std::string id;
    std::shared_ptr<CommandOutput> output;
    std::string tmpdir;  // empty when the command is not confined
  };
  // The lambda captures copies because it runs on a blocking thread; the id is made inside it so
  // the tmpdir, the output file and the owner record all share it.
  auto prepare = [directory = directory_, options = output_options(), owner, cwd, source_invocation_id,
                  confined = landlock_]() -> ToolResult<Prepared> {
    std::string id = random::uuid_v4();
    std::string tmpdir;
    if (confined) {
      auto made = command_runner::tmpdirs::create(directory, id);
      if (!made) return std::unexpected(made.error());
      tmpdir = std::move(*made);
    }
    auto created = CommandOutput::create(options);
    // Each failure undoes what was made before it: a failed output removes the tmpdir, and a
    // failed owner record removes the output file and then the tmpdir.
    if (!created) {
      if (confined) command_runner::tmpdirs::remove(directory, id);
      return std::unexpected(created.error());
    }
    std::shared_ptr<CommandOutput> output(std::move(*created));
    if (owner) {
      auto persisted = ownership::persist(directory, id, *owner, output->path(), cwd,
                                          static_cast<std::uint64_t>(kPreviewBytes), source_invocation_id);
      if (!persisted) {
        ::unlink(output->path().c_str());
        if (confined) command_runner::tmpdirs::remove(directory, id);
        return std::unexpected(persisted.error());
      }
    }
    return Prepared{std::move(id), std::move(output), std::move(tmpdir)};
  };
  auto prepared = co_await blocking::run(prepare);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string id = prepared->id;
  std::shared_ptr<CommandOutput> output = prepared->output;
  const bool owned = owner.has_value();
  const std::string tmpdir = prepared->tmpdir;

  std::optional<command_process::Confinement> confinement;
  // Confinement exists only when a tmpdir was made, that is only under landlock_; the pointer to
  // the local optional is valid for the spawn call.
  if (!tmpdir.empty()) confinement = command_process::Confinement{scope::command_rules(scope_.scope, tmpdir), tmpdir};
  auto child = command_process::spawn(command, spawn_cwd, confinement ? &*confinement : nullptr);
  // When spawn fails, the tmpdir, the owner record (with a directory flush so its removal is
  // durable) and the output file are undone, and ENOENT counts as done. If this cleanup fails, its
  // error is returned instead of the spawn error.
  if (!child) {
    auto remove = [directory = directory_, id, owned, path = output->path(),
                   confined = !tmpdir.empty()]() -> ToolResult<void> {
      if (confined) command_runner::tmpdirs::remove(directory, id);
      if (owned) {
        auto record = ownership::path(directory, id);
        if (!record) return std::unexpected(record.error());
        if (::unlink(record->c_str()) != 0 && errno != ENOENT) return std::unexpected(ToolError::last_os_error());
        if (auto flushed = durable_file::flush_directory(directory); !flushed) {
          return std::unexpected(ToolError::from(flushed.error()));
        }
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ToolError::last_os_error());
      return {};
    };
    auto removed = co_await blocking::run(remove);
    if (!removed) co_return std::unexpected(removed.error());
    co_return std::unexpected(child.error());
  }

  auto state = std::make_shared<CommandState>(id, cwd, std::make_shared<command_runner::OutputFile>(output), owned);
  // The state tracks the spawned shell's process tree from its pid.
  state->attach_tree(child->pid());

  if (owned) {
    auto report = [directory = directory_, id, path = output->path()] {
      return ownership::report(directory, id, protocol::CommandState::Running,
                               ownership::minimum_revision(protocol::CommandState::Running), false, std::nullopt,
                               std::nullopt, path);
    };
    auto reported = co_await blocking::run(report);
    // The command is never registered: its tree is terminated and marked finished, the shell is
    // waited for on a blocking thread so it is reaped, and its tmpdir is removed before the
    // report's error is returned.
    if (!reported) {
      state->terminate();
      state->mark_tree_finished();
      auto reap = [shell = std::make_shared<command_process::Child>(std::move(*child))]() -> ToolResult<void> {
        (void)shell->wait();
        return {};
      };
      co_await blocking::run(reap);
      std::vector<std::string> tmpdirs;
      if (!tmpdir.empty()) tmpdirs.push_back(id);
      auto removing = remove_tmpdirs(std::move(tmpdirs));
      co_await std::move(removing);
      co_return std::unexpected(reported.error());
    }
  }

  auto executor = co_await asio::this_coro::executor;
  command_runner::journal_start(journal_, id, cwd, source_invocation_id);
  // Runs when the command ends. It captures only copies, so it still works after the runner is
  // gone; the durable end is recorded first and the journal gets that result.
  auto end = [directory = directory_, journal = journal_, started = std::chrono::steady_clock::now(),
              source_invocation_id](const CommandState& ended, std::optional<int> exit_code) {
    ToolResult<void> recorded = record_end(directory, ended, exit_code);
    command_runner::journal_end(journal, ended, exit_code, started, source_invocation_id, recorded);
    return recorded;
  };
  {
    std::lock_guard lock(registry_mutex_);
    // Registered before the reaper starts, with an empty handle, so the entry exists even if the
    // command ends at once and a concurrent close can terminate it.
    registry_.insert_or_assign(id, LiveCommand{Command{state, output}, TaskHandle(), !tmpdir.empty()});
  }
  TaskHandle reaper = command_process::start(executor, std::move(*child), state, std::move(end));
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    // The entry may already be gone, because the destructor clears the registry, so the handle is
    // stored only into this very command's entry.
    if (it != registry_.end() && it->second.command.state == state) it->second.reaper = reaper;
    // A close that came while this start was under way may have missed the
    // command or its reaper.
    if (closed_.load()) {
      state->set_error("shutdown");
      state->terminate();
      closing_.push_back(std::move(reaper));
    }
  }
  co_return Started{id, output->path()};
}

// ---------------------------------------------------------------------------
// Find and collect

asio::awaitable<ToolResult<CommandRunner::Command>> CommandRunner::find(std::string id) {
  // The registry is checked first; otherwise the record is read on a blocking thread, and
  // shared_from_this keeps the runner alive for that read.
  if (auto live = registered(id)) co_return std::move(*live);
  auto load = [self = shared_from_this(), id] { return self->find_on_disk(id); };
  co_return co_await blocking::run(load);
}

asio::awaitable<ToolResult<CommandUpdate>> CommandRunner::collect(std::string id, std::optional<std::uint64_t> seconds,
                                                                  std::uint64_t cursor,
                                                                  std::optional<std::string> receiver_directory,
                                                                  std::optional<std::string> receiver_output_file) {
  // No seconds means a 1000 ms wait, 0 means no wait at all, and 5 gives 5000 ms.
  if (seconds && *seconds > kMaxCollectSeconds) {
    co_return std::unexpected(failure("seconds must be an integer between 0 and 120"));
  }
  const auto wait = std::chrono::milliseconds(seconds ? *seconds * 1000 : 1000);
  auto finding = find(id);
  ToolResult<Command> found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  const Command command = std::move(*found);
  const auto& completion = command.state->completion();

  // When given, a receiver's directory must match the command's cwd as it was given (not the
  // resolved spawn directory), and its output file must match the output path, component by
  // component.
  if ((receiver_directory && !command_runner::paths::same_components(*receiver_directory, command.state->cwd())) ||
      (receiver_output_file && !command_runner::paths::same_components(*receiver_output_file, command.output->path()))) {
    co_return std::unexpected(failure("command receiver binding mismatch"));
  }

  // A bad cursor fails here, before any waiting.
  auto check = [output = command.output, cursor]() -> ToolResult<void> {
    auto preview = output->collect(cursor);
    if (!preview) return std::unexpected(preview.error());
    return {};
  };
  auto checked = co_await blocking::run(check);
  if (!checked) co_return std::unexpected(checked.error());

  // Waits only for a positive time on an unfinished command; the wait ends either at completion or
  // at the limit.
  if (wait.count() > 0 && !completion->finished()) {
    auto ending = ended(completion);
    auto limited = sync::within(wait, std::move(ending));
    co_await std::move(limited);  // running out of time is not an error
  }

  // Status is read before the output slice, and an exit code is given only once the command has
  // finished.
  const bool finished = completion->finished();
  std::optional<int> exit_code = finished ? completion->exit_code() : std::nullopt;
  auto slice = [output = command.output, cursor] { return output->collect(cursor); };
  auto preview = co_await blocking::run(slice);
  if (!preview) co_return std::unexpected(preview.error());

  CommandUpdate update;
  update.command_id = command.state->id();
  update.output = std::move(preview->text);
  update.output_file = command.output->path();
  update.next_cursor = preview->next;
  update.truncated = preview->truncated;
  update.is_running = !finished;
  update.exit_code = exit_code;
  update.completion_unknown = completion->unknown();
  update.termination_reason = command.state->error();
  co_return update;
}

// ---------------------------------------------------------------------------
// Close

void CommandRunner::close() {
  // Set first, so that a start_locked still registering its command sees it and terminates that
  // command itself.
  closed_.store(true);
  {
    std::lock_guard lock(registry_mutex_);
    // The entries stay registered, so that the commands can still be
    // collected while they end.
    for (auto& [id, live] : registry_) {
      live.command.state->set_error("shutdown");
      live.command.state->terminate();
      // Rebuilt commands have no valid reaper, so nothing of theirs is queued for wait_closed to
      // join.
      if (live.reaper.valid()) closing_.push_back(live.reaper);
    }
  }
}

asio::awaitable<bool> CommandRunner::wait_closed() {
  std::vector<TaskHandle> reapers;
  {
    std::lock_guard lock(registry_mutex_);
    // A copy is taken under the lock and the reapers are joined outside it.
    reapers = closing_;
  }
  for (TaskHandle& reaper : reapers) {
    auto joining = reaper.join();
    co_await std::move(joining);
  }
  // The commands have ended; the Computer is stopping, so their temporary
  // directories go now rather than at the next start.
  std::vector<std::string> tmpdirs;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto& [id, live] : registry_) {
      // Only finished commands lose their tmpdir here; clearing the flag stops a later reclaim or
      // wait_closed from removing it a second time.
      if (live.tmpdir && live.command.state->completion()->finished()) {
        tmpdirs.push_back(id);
        live.tmpdir = false;
      }
    }
  }
  auto removing = remove_tmpdirs(std::move(tmpdirs));
  co_await std::move(removing);
  co_return true;
}

}  // namespace computer::tools
