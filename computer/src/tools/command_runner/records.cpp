// Commands that are not registered any more (they finished and were
// reclaimed, or ended before a restart): rebuilt on demand from their
// finished-command record, their commit marker and their output file.
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "tools/command_runner.h"
#include "tools/command_runner/ledger_files.h"
#include "tools/command_runner/output_file.h"
#include "tools/command_runner/ownership.h"
#include "tools/command_runner/paths.h"

namespace computer::tools {

namespace lf = command_runner::ledger_files;
using command_process::CommandState;
using command_process::FinishedCommand;

namespace {

constexpr std::string_view kInvalidRecord = "invalid completed command record";
// The largest std::int64_t as an unsigned value: validate refuses byte counts above it, so any
// accepted count also fits in a std::int64_t.
constexpr std::uint64_t kMaxRecordedBytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

ToolError invalid_record() { return ToolError::failed(std::string(kInvalidRecord)); }

// Turns the JSON of command-<id>.json into a FinishedCommand: commandId, cwd and outputFile must
// be strings and bytes and previewBytes unsigned numbers; exitCode and error may be absent or
// null, which leaves them unset. Any other shape fails with the invalid-record error.
ToolResult<FinishedCommand> decode(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_record());
  FinishedCommand record;
  const std::string* id = lf::string_member(value, "commandId");
  const std::string* cwd = lf::string_member(value, "cwd");
  const std::string* output = lf::string_member(value, "outputFile");
  if (!id || !cwd || !output) return std::unexpected(invalid_record());
  record.command_id = *id;
  record.cwd = *cwd;
  record.output_file = *output;
  auto bytes = value.find("bytes");
  auto preview = value.find("previewBytes");
  // nlohmann stores a negative number such as -1 as signed, so it fails is_number_unsigned and the
  // record is refused.
  if (bytes == value.end() || !bytes->is_number_unsigned()) return std::unexpected(invalid_record());
  if (preview == value.end() || !preview->is_number_unsigned()) return std::unexpected(invalid_record());
  record.bytes = bytes->get<std::uint64_t>();
  record.preview_bytes = preview->get<std::uint64_t>();
  if (auto exit = value.find("exitCode"); exit != value.end() && !exit->is_null()) {
    if (!exit->is_number_integer()) return std::unexpected(invalid_record());
    std::int64_t code = exit->get<std::int64_t>();
    // The exit code is read as int64 and range checked, so 4294967296 is refused instead of being
    // narrowed to an int.
    if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
      return std::unexpected(invalid_record());
    }
    record.exit_code = static_cast<int>(code);
  }
  if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
    if (!error->is_string()) return std::unexpected(invalid_record());
    record.error = error->get<std::string>();
  }
  return record;
}

// command-<hex digits and dashes>.log
bool is_output_name(std::string_view name) {
  constexpr std::string_view prefix = "command-";
  constexpr std::string_view suffix = ".log";
  // The middle part must be non-empty, so "command-.log" is refused; only the characters are
  // checked, not how the dashes are laid out.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (char c : middle) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

}  // namespace

ToolResult<std::string> CommandRunner::record_path(std::string_view id) const {
  // An id that is_command_id rejects gets the same message as an unknown command, and no path is
  // built from it.
  if (!command_process::is_command_id(id)) return std::unexpected(ToolError::failed("unknown command: " + std::string(id)));
  return directory_ + "/command-" + std::string(id) + ".json";
}

// Checks that a decoded record belongs to id and that its output file is a command-*.log directly
// inside directory; both the parent and directory go through canonical_or_same before the
// component comparison, so links or "./" on either side do not cause a mismatch.
ToolResult<void> CommandRunner::validate(const std::string& directory, const FinishedCommand& record,
                                         std::string_view id) {
  if (record.command_id != id || record.cwd.empty() || record.output_file.empty()) {
    return std::unexpected(invalid_record());
  }
  std::size_t slash = record.output_file.rfind('/');
  if (slash == std::string::npos) return std::unexpected(invalid_record());
  // For "/command-x.log" the parent is "/" rather than an empty string.
  std::string parent = slash == 0 ? "/" : record.output_file.substr(0, slash);
  if (!command_runner::paths::same_components(command_runner::paths::canonical_or_same(parent),
                                              command_runner::paths::canonical_or_same(directory))) {
    return std::unexpected(invalid_record());
  }
  if (!is_output_name(std::string_view(record.output_file).substr(slash + 1))) return std::unexpected(invalid_record());
  if (record.bytes > kMaxRecordedBytes || record.preview_bytes > kMaxRecordedBytes) {
    return std::unexpected(invalid_record());
  }
  return {};
}

ToolResult<CommandRunner::Command> CommandRunner::find_on_disk(const std::string& id) const {
  auto path = record_path(id);
  if (!path) return std::unexpected(path.error());
  // The commit marker must exist before the record is read at all; without it the command's end is
  // not durable and the lookup fails.
  if (!lf::is_regular_file(directory_ + "/committed-command-" + id + ".json")) {
    return std::unexpected(ToolError::failed("command completion evidence is unavailable"));
  }
  auto value = lf::read_json(*path, kInvalidRecord);
  if (!value) {
    // NotFound means an unknown command only when the record file really is absent; any other
    // failure, such as a record that does not parse, is passed through as it is.
    if (!lf::is_regular_file(*path) && value.error().code == code_for(ErrorKind::NotFound)) {
      return std::unexpected(ToolError::failed("unknown command: " + id));
    }
    return std::unexpected(value.error());
  }
  auto record = decode(*value);
  if (!record) return std::unexpected(record.error());
  if (auto valid = validate(directory_, *record, id); !valid) return std::unexpected(valid.error());

  // The output is resumed at the byte count taken from the record.
  auto output = command_output::CommandOutput::resume(output_options(), record->output_file, record->bytes);
  if (!output) return std::unexpected(output.error());
  std::shared_ptr<command_output::CommandOutput> shared(std::move(*output));
  auto owner_path = command_runner::ownership::path(directory_, id);
  // Owned means owner-<id>.json exists as a regular file; an id that path refuses counts as not
  // owned.
  bool owned = owner_path && lf::is_regular_file(*owner_path);
  auto state = std::make_shared<CommandState>(record->command_id, record->cwd,
                                              std::make_shared<command_runner::OutputFile>(shared), owned);
  if (record->error) state->set_error(*record->error);
  // The rebuilt command is marked complete with the recorded exit code, which may be none.
  state->completion()->complete(record->exit_code);
  return Command{std::move(state), std::move(shared)};
}

}  // namespace computer::tools
