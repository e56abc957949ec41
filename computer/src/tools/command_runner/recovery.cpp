// Settling owned commands after a restart.
#include <algorithm>
#include "json_read.h"
#include "log_line.h"
#include "tools/command_process.h"
#include "tools/command_runner/ledger_files.h"
#include "tools/command_runner/ownership.h"
#include "tools/command_runner/ownership_internal.h"

namespace computer::tools::command_runner::ownership {

namespace lf = ledger_files;
using protocol::CommandState;

namespace {

// Ids of the owner records in `directory`, taken from their file names.
ToolResult<std::vector<std::string>> owner_ids(const std::string& directory) {
  auto names = lf::regular_files(directory);
  if (!names) return std::unexpected(ToolError::from(names.error()));
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    // substr(6, size - 11) strips "owner-" (6 characters) and ".json" (5): "owner-abc.json" gives
    // "abc". The ids are not validated here.
    if (name.starts_with("owner-") && name.ends_with(".json")) ids.push_back(name.substr(6, name.size() - 11));
  }
  // Sorted so recover and unresolved visit commands in ascending id order, whatever order the
  // directory listing has.
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct FinishedFacts {
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
};

// The end recorded in command-<id>.json; none when the file does not exist.
ToolResult<std::optional<FinishedFacts>> finished_facts(const std::string& directory, const std::string& id) {
  const std::string file = directory + "/command-" + id + ".json";
  auto value = lf::read_json(file, "invalid terminal command record");
  if (!value) {
    // An absent file means the command never recorded its end, which recover_one turns into an
    // unknown report; a file that exists but cannot be read is an error.
    if (!lf::is_regular_file(file) && value.error().code == code_for(ErrorKind::NotFound)) {
      return std::optional<FinishedFacts>();
    }
    return std::unexpected(value.error());
  }
  const ToolError invalid = ToolError::failed("invalid terminal command record");
  const std::string* command_id = lf::string_member(*value, "commandId");
  if (command_id == nullptr || *command_id != id) return std::unexpected(invalid);
  FinishedFacts facts;
  if (auto exit = value->find("exitCode"); exit != value->end() && !exit->is_null()) {
    auto code = json_read::as_i32(*exit);
    if (!code) return std::unexpected(invalid);
    facts.exit_code = *code;
  }
  if (auto error = value->find("error"); error != value->end() && !error->is_null()) {
    if (!error->is_string()) return std::unexpected(invalid);
    facts.error = error->get<std::string>();
  }
  return std::optional<FinishedFacts>(std::move(facts));
}

// Reads the owner record for its output path, then either reports terminal with the finished facts
// and publishes the commit marker, or reports unknown with kFaultError and tree_stopped false.
// Rerunning it adds no report when the latest one already says the same, since report reuses a
// matching latest report.
ToolResult<void> recover_one(const std::string& directory, const std::string& id) {
  auto record = internal::read_record(directory, id);
  if (!record) return std::unexpected(record.error());
  const std::string* output = lf::string_member(*record, "outputFile");
  if (output == nullptr) return std::unexpected(ToolError::failed("ownership record has no output path"));
  auto finished = finished_facts(directory, id);
  if (!finished) return std::unexpected(finished.error());
  if (*finished) {
    // The end is durable; the report and marker after it may not be.
    auto reported = report(directory, id, CommandState::Terminal, minimum_revision(CommandState::Terminal), true,
                           (*finished)->exit_code, (*finished)->error, *output);
    // A failed report returns before commit, so no marker is published without the terminal report
    // before it, and the next recover tries both again.
    if (!reported) return reported;
    return commit(directory, id);
  }
  // With no finished record the end is unknown, reported at the unknown state's minimum revision.
  return report(directory, id, CommandState::Unknown, minimum_revision(CommandState::Unknown), false, std::nullopt,
                std::string(kFaultError), *output);
}

ToolResult<Unresolved> unresolved_one(const std::string& directory, const std::string& id) {
  // owner_ids takes ids from file names without checking them, so a malformed name is refused here
  // with its own message before any read.
  if (!command_process::is_command_id(id)) {
    return std::unexpected(ToolError::failed("invalid persisted command identity"));
  }
  auto record = internal::read_record(directory, id);
  if (!record) return std::unexpected(record.error());
  const std::string* output = lf::string_member(*record, "outputFile");
  if (output == nullptr) return std::unexpected(ToolError::failed("missing persisted output"));
  const std::string* cwd = lf::string_member(*record, "cwd");
  if (cwd == nullptr) return std::unexpected(ToolError::failed("missing persisted cwd"));
  return Unresolved{.id = id, .output_file = *output, .cwd = *cwd};
}

}  // namespace

ToolResult<void> recover(const std::string& directory) {
  auto ids = owner_ids(directory);
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    // One record that cannot be settled must not keep the others unsettled.
    auto recovered = recover_one(directory, id);
    if (!recovered) log_line("computer could not recover command " + id + ": " + recovered.error().message);
  }
  // Skipped records still leave the call successful; only a failed directory listing fails it.
  return {};
}

ToolResult<std::vector<Unresolved>> unresolved(const std::string& directory) {
  auto ids = owner_ids(directory);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Unresolved> found;
  for (const std::string& id : *ids) {
    // A command with a commit marker is settled and left out, and its record is not read.
    if (lf::is_regular_file(directory + "/committed-command-" + id + ".json")) continue;
    auto entry = unresolved_one(directory, id);
    if (!entry) {
      log_line("computer skipped the unreadable command record " + id + ": " + entry.error().message);
      continue;
    }
    found.push_back(std::move(*entry));
  }
  return found;
}

ToolResult<Backlog> backlog(const std::string& directory) {
  auto names = lf::regular_files(directory);
  if (!names) {
    // A missing directory owes nothing; any other listing failure is returned as an error.
    if (names.error().kind() == ErrorKind::NotFound) return Backlog{};
    return std::unexpected(ToolError::from(names.error()));
  }
  Backlog counted;
  for (const std::string& name : *names) {
    // Only .json names count; an event- name is counted without opening it, so an unreadable event
    // file still counts as a waiting report.
    if (!name.ends_with(".json")) continue;
    if (name.starts_with("event-")) ++counted.reports;
    if (name.starts_with("owner-")) {
      // Same slicing as owner_ids; the id is used as found for the marker lookup, and nothing is
      // read, moved or logged.
      const std::string id = name.substr(6, name.size() - 11);
      if (!lf::is_regular_file(directory + "/committed-command-" + id + ".json")) ++counted.open_commands;
    }
  }
  return counted;
}

}  // namespace computer::tools::command_runner::ownership
