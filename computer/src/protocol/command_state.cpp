/*
 * Encodes and decodes CommandOwner, the command state report, its acknowledgement and the recovery
 * batch, plus the text forms of the state and termination reason enums. The report embeds an owner
 * and both enums, and the recovery body is a list of reports. Each record's from_json is therefore
 * reused by the record that contains it. Every record here except the recovery wrapper refuses
 * keys it does not list.
 */
#include "protocol.h"
#include "protocol/names.h"

namespace computer::protocol {

// Only the owner uses camelCase wire keys; the records that embed it keep their own snake_case
// keys around this object.
nlohmann::ordered_json CommandOwner::to_json() const {
  nlohmann::ordered_json json;
  json["appId"] = app_id;
  json["subjectId"] = subject_id;
  json["threadId"] = thread_id;
  json["agentId"] = agent_id;
  return json;
}

Decoded<CommandOwner> CommandOwner::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct CommandOwner", {"appId", "subjectId", "threadId", "agentId"});
  CommandOwner owner{
      .app_id = fields.string("appId"),
      .subject_id = fields.string("subjectId"),
      .thread_id = fields.string("threadId"),
      .agent_id = fields.string("agentId"),
  };
  return std::move(fields).finish(std::move(owner));
}

// Both directions read kCommandState, so a name written by to_string parses back through the same
// table.
std::string_view to_string(CommandState state) { return names::of(names::kCommandState, state); }

std::optional<CommandState> parse_command_state(std::string_view text) {
  return names::parse<CommandState>(names::kCommandState, text);
}

std::string_view to_string(CommandTerminationReason reason) {
  return names::of(names::kTerminationReason, reason);
}

std::optional<CommandTerminationReason> parse_termination_reason(std::string_view text) {
  return names::parse<CommandTerminationReason>(names::kTerminationReason, text);
}

nlohmann::ordered_json CommandStateReport::to_json() const {
  nlohmann::ordered_json json;
  json["event_id"] = event_id;
  json["command_id"] = command_id;
  json["origin_invocation_id"] = origin_invocation_id;
  json["owner"] = owner.to_json();
  json["revision"] = revision;
  json["stable_key"] = stable_key;
  json["cursor"] = cursor;
  json["state"] = to_string(state);
  json["tree_stopped"] = tree_stopped;
  // An empty optional becomes JSON null rather than being left out. A running command with no exit
  // code encodes "exit_code": null, and one that exited with 3 encodes 3.
  json["exit_code"] = exit_code ? nlohmann::ordered_json(*exit_code) : nlohmann::ordered_json();
  json["reason"] = reason ? nlohmann::ordered_json(to_string(*reason)) : nlohmann::ordered_json();
  json["output_file"] = output_file;
  return json;
}

Decoded<CommandStateReport> CommandStateReport::from_json(const nlohmann::json& value) {
  // All twelve members are listed, including the optional ones, so a report with any other key is
  // refused.
  json_read::Fields fields(value, "struct CommandStateReport",
                           {"event_id", "command_id", "origin_invocation_id", "owner", "revision", "stable_key",
                            "cursor", "state", "tree_stopped", "exit_code", "reason", "output_file"});
  // A missing or null exit code or reason decodes to an empty optional; every other member is
  // required.
  CommandStateReport report{
      .event_id = fields.string("event_id"),
      .command_id = fields.string("command_id"),
      .origin_invocation_id = fields.string("origin_invocation_id"),
      .owner = fields.record<CommandOwner>("owner", CommandOwner::from_json),
      .revision = fields.u32("revision"),
      .stable_key = fields.string("stable_key"),
      .cursor = fields.string("cursor"),
      .state = fields.variant<CommandState>("state", names::kCommandState),
      .tree_stopped = fields.boolean("tree_stopped"),
      .exit_code = fields.optional_i32("exit_code"),
      .reason = fields.optional_variant<CommandTerminationReason>("reason", names::kTerminationReason),
      .output_file = fields.string("output_file"),
  };
  return std::move(fields).finish(std::move(report));
}

nlohmann::ordered_json CommandEventAck::to_json() const {
  nlohmann::ordered_json json;
  json["stable_key"] = stable_key;
  json["command_id"] = command_id;
  json["revision"] = revision;
  return json;
}

Decoded<CommandEventAck> CommandEventAck::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct CommandEventAck", {"stable_key", "command_id", "revision"});
  CommandEventAck ack{
      .stable_key = fields.string("stable_key"),
      .command_id = fields.string("command_id"),
      .revision = fields.u32("revision"),
  };
  return std::move(fields).finish(std::move(ack));
}

nlohmann::ordered_json CommandRecovery::to_json() const {
  // Starting from an explicit array makes an empty batch encode as [] instead of null, which a
  // default-built json would stay with no pushes.
  nlohmann::ordered_json reports = nlohmann::ordered_json::array();
  for (const auto& report : commands) reports.push_back(report.to_json());
  nlohmann::ordered_json json;
  json["commands"] = std::move(reports);
  return json;
}

Decoded<CommandRecovery> CommandRecovery::from_json(const nlohmann::json& value) {
  // The wrapper itself is lenient, but each element goes through CommandStateReport::from_json and
  // so stays strict.
  json_read::Fields fields(value, "struct CommandRecovery");
  CommandRecovery recovery{
      .commands = fields.sequence<CommandStateReport>("commands", CommandStateReport::from_json),
  };
  return std::move(fields).finish(std::move(recovery));
}

}  // namespace computer::protocol
