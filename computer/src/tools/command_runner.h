// CommandRunner: the registry of the agent's shell commands on this Computer.
//
// It admits a command (limits, closed state, durable owner record), starts it
// in a process group of its own, keeps it findable while it runs and after it
// ended (across a restart too, from the records on disk), answers collects
// with a bounded wait and an output slice, and stops every command when the
// Computer stops. The ownership operations over the ledger of owned commands
// (owner checks, stops, transfers, state reports) are methods of it as well.
//
// Files in the command directory, named by the command id (a UUID):
//   command-<id>.log               output
//   command-<id>.json              the finished-command record
//   committed-command-<id>.json    the end is durable and reported
//   owner-<id>.json, event-<id>-<revision>.json, transfer-<id>-<hash>.json
//                                  the ownership ledger
//   tmp/<id>/                      a confined command's temporary directory
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "scope/scope.h"
#include "sync/semaphore.h"
#include "tools/command_output.h"
#include "tools/command_process.h"
#include "tools/error.h"

namespace computer::activity {
class Journal;
}  // namespace computer::activity

namespace computer::tools {

// What one collect answers.
struct CommandUpdate {
  std::string command_id;
  std::string output;       // the slice, as text
  std::string output_file;  // absolute path of the output file
  std::uint64_t next_cursor = 0;
  bool truncated = false;
  bool is_running = false;        // the completion is not finished
  std::optional<int> exit_code;   // finished, and the shell exited normally
  bool completion_unknown = false;  // the end could not be made durable
  std::optional<std::string> termination_reason;  // the command's recorded error
};

// How commands are held to the allowed folders. With folders, a command
// must start in one of them, and where the kernel offers Landlock its whole
// process tree is confined to them (plus the system, a few devices and a
// temporary directory of its own).
struct CommandScope {
  scope::Scope scope;  // no folders: nothing is confined
  // Without Landlock, start commands with the working-directory check
  // alone rather than refuse them.
  bool best_effort = false;
};

class CommandRunner : public std::enable_shared_from_this<CommandRunner> {
 public:
  static constexpr std::size_t kMaxCommands = 32;
  static constexpr std::int64_t kMaxOutputBytes = 64 * 1024 * 1024;
  static constexpr std::int64_t kPreviewBytes = 64 * 1024;
  static constexpr std::uint64_t kMaxCollectSeconds = 120;

  // A command as the registry or its records on disk give it.
  struct Command {
    std::shared_ptr<command_process::CommandState> state;
    std::shared_ptr<command_output::CommandOutput> output;
  };

  struct Started {
    std::string id;
    std::string output_file;
  };

  // The runner over `directory` (created when missing), after the restart
  // handling of the owned commands a previous process left: those whose end
  // was not made durable are registered as failed. Blocking.
  // The temporary directories a previous process left are removed.
  static ToolResult<std::shared_ptr<CommandRunner>> initialize(std::string directory, CommandScope scope = {});

  // A runner with nothing recovered; `initialize` is the way in.
  explicit CommandRunner(std::string directory, CommandScope scope = {});
  // Stops every command that still runs.
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  const std::string& directory() const { return directory_; }
  // Where the start and the end of each command are recorded from now on;
  // set before the first start.
  void set_journal(std::shared_ptr<activity::Journal> journal) { journal_ = std::move(journal); }
  command_output::OutputOptions output_options() const;

  // Starts `command` in `cwd`. With an owner, the command is owned: its owner
  // record is written before anything is spawned, and its states are reported.
  // Under a scope, `cwd` must lie in an allowed folder.
  boost::asio::awaitable<ToolResult<Started>> start_internal(std::string command, std::string cwd,
                                                             std::optional<nlohmann::json> owner,
                                                             std::optional<std::string> source_invocation_id);

  // Waits up to `seconds` (1 when absent) for the end, then answers the
  // output from `cursor`. A receiver, when given, must be the command's own
  // working directory and output file.
  boost::asio::awaitable<ToolResult<CommandUpdate>> collect(std::string id, std::optional<std::uint64_t> seconds,
                                                            std::uint64_t cursor,
                                                            std::optional<std::string> receiver_directory,
                                                            std::optional<std::string> receiver_output_file);

  // The live command, or one rebuilt from its records (not registered).
  boost::asio::awaitable<ToolResult<Command>> find(std::string id);

  // command-<id>.json; "unknown command: <id>" for an id that is not a UUID.
  ToolResult<std::string> record_path(std::string_view id) const;
  // The checks a finished-command record read back must pass.
  static ToolResult<void> validate(const std::string& directory, const command_process::FinishedCommand& record,
                                   std::string_view id);

  // Refuses new starts and kills every registered command with the reason
  // "shutdown". `wait_closed` returns (true) once every command killed by
  // close has ended and its end is recorded.
  void close();
  bool is_closed() const { return closed_.load(); }
  boost::asio::awaitable<bool> wait_closed();

  // ---- ownership of owned commands

  // Nothing when `owner` may act on the command, else "command owner mismatch".
  boost::asio::awaitable<ToolResult<void>> check_owner(std::string id, nlohmann::json owner);
  // Records `reason`, reports the stop, kills the group and collects with up
  // to 5 seconds for the end.
  boost::asio::awaitable<ToolResult<CommandUpdate>> stop_owned(std::string id, nlohmann::json owner,
                                                               std::string reason);
  boost::asio::awaitable<ToolResult<protocol::CommandTransferResult>> transfer(
      protocol::CommandTransferRequest request);
  // Ids of the commands `owner` may act on, ascending.
  boost::asio::awaitable<ToolResult<std::vector<std::string>>> owner_commands(nlohmann::json owner);
  // State reports waiting for the server, by command and revision. Blocking.
  ToolResult<std::vector<protocol::CommandStateReport>> pending_reports();
  // The server acknowledged `report`: its event file goes. Blocking.
  ToolResult<void> acknowledge_report(const protocol::CommandStateReport& report);

 private:
  struct LiveCommand {
    Command command;
    command_process::TaskHandle reaper;
    bool tmpdir = false;  // has a temporary directory, removed with the entry
  };

  // find, for an id that is not registered. Blocking.
  ToolResult<Command> find_on_disk(const std::string& id) const;
  std::optional<Command> registered(const std::string& id) const;
  // Removes the finished entries and awaits their reapers.
  boost::asio::awaitable<void> reclaim();
  boost::asio::awaitable<ToolResult<Started>> start_locked(std::string command, std::string cwd,
                                                           std::string spawn_cwd, std::optional<nlohmann::json> owner,
                                                           std::optional<std::string> source_invocation_id);
  // Removes the temporary directories of `ids`, on the blocking pool.
  boost::asio::awaitable<void> remove_tmpdirs(std::vector<std::string> ids);
  boost::asio::awaitable<ToolResult<CommandUpdate>> stop_locked(std::string id, nlohmann::json owner,
                                                                std::string reason);

  const std::string directory_;
  const CommandScope scope_;
  // Commands are confined by Landlock: a scope, and a kernel that enforces it.
  const bool landlock_;
  std::shared_ptr<activity::Journal> journal_;
  std::atomic<bool> closed_{false};
  sync::Semaphore start_lock_{1};
  sync::Semaphore ownership_lock_{1};

  mutable std::mutex registry_mutex_;
  std::map<std::string, LiveCommand> registry_;  // GUARDED_BY(registry_mutex_)
  std::vector<command_process::TaskHandle> closing_;  // GUARDED_BY(registry_mutex_): reapers at close
};

}  // namespace computer::tools
