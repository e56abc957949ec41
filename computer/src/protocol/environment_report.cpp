/*
 * Converts an EnvironmentReport to and from JSON. to_json writes the revision and five optional
 * text fields in a fixed key order. from_json reads the same keys through json_read::Fields and
 * lets finish decide whether the decoded report or an error comes back.
 */
#include "protocol.h"

namespace computer::protocol {

namespace {

// An empty optional becomes JSON null rather than a missing key, so to_json always writes all six
// keys.
nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json EnvironmentReport::to_json() const {
  nlohmann::ordered_json json;
  json["revision"] = revision;
  json["os"] = or_null(os);
  json["execution_kind"] = or_null(execution_kind);
  json["shell"] = or_null(shell);
  json["path_style"] = or_null(path_style);
  json["home_directory"] = or_null(home_directory);
  return json;
}

Decoded<EnvironmentReport> EnvironmentReport::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct EnvironmentReport");
  EnvironmentReport report{
      .revision = fields.u32("revision"),
      .os = fields.optional_string("os"),
      .execution_kind = fields.optional_string("execution_kind"),
      .shell = fields.optional_string("shell"),
      .path_style = fields.optional_string("path_style"),
      .home_directory = fields.optional_string("home_directory"),
  };
  return std::move(fields).finish(std::move(report));
}

}  // namespace computer::protocol
