/*
 * Gathers what can be told about a home into a HomeFacts record and renders it as lines or as
 * JSON. read_home_facts fills the record in three steps: the identity from config.json, whether
 * the instance locks are held, and the counts of waiting outcomes. Each step records its failure
 * in its own error member and the next step still runs. describe and to_json read only the record.
 * Both treat open commands as running unless the home is known to be unserved.
 */
#include "commands/home_facts.h"

#include <cerrno>

#include "app_config.h"
#include "instance.h"
#include "sys_error.h"
#include "tools/command_runner/ownership.h"
#include "tools/execution_ledger.h"

namespace tavik_link::commands {

namespace {

namespace ledger = computer::tools::execution_ledger;
namespace ownership = computer::tools::command_runner::ownership;

void read_identity(HomeFacts& facts) {
  auto config = config::ComputerConfig::load(facts.home);
  if (!config) {
    // A missing config.json leaves `activated` false and no error: the home is simply not signed
    // in.
    if (config.error().kind() != computer::ErrorKind::NotFound) {
      facts.configuration_error = config::ComputerConfig::file(facts.home) + ": " + config.error().message();
    }
    return;
  }
  computer::config::ComputerConfig execution = config->execution();
  // computer_id and server are set only here, together with `activated`, so describe may
  // dereference them whenever `activated` is true.
  facts.activated = true;
  facts.computer_id = execution.computer_id;
  facts.server = execution.vorn_server_url;
  facts.login_server = config->login_server();
}

void read_backlog(HomeFacts& facts) {
  // The ledgers are located from the home path alone, so the backlog is read even when config.json
  // does not load.
  const std::string directory = state_directory(facts.home);
  auto settlements = ledger::count_waiting(directory);
  if (!settlements) {
    facts.ledger_error = settlements.error().message;
    // Stops at the first failure, leaving the later counts at zero; both renderers then show the
    // error instead of any count.
    return;
  }
  facts.waiting_settlements = *settlements;
  auto commands = ownership::backlog(directory + "/commands");
  if (!commands) {
    facts.ledger_error = commands.error().message;
    return;
  }
  facts.waiting_reports = commands->reports;
  facts.open_commands = commands->open_commands;
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Derives the directory from a default config whose only field set is `home`, so no config.json is
// needed.
std::string state_directory(const std::string& home) {
  computer::config::ComputerConfig layout;
  layout.home = home;
  return layout.state_directory();
}

HomeFacts read_home_facts(const std::string& home) {
  HomeFacts facts;
  facts.home = home;
  read_identity(facts);
  // When the locks cannot be probed, in_use stays empty, lock_error takes the message, and the
  // backlog is still read.
  auto in_use = computer::Ownership::in_use(home);
  if (in_use) {
    facts.in_use = *in_use;
  } else {
    facts.lock_error = in_use.error().message();
  }
  read_backlog(facts);
  return facts;
}

std::string describe(const HomeFacts& facts) {
  std::string text;
  auto line = [&text](const std::string& name, const std::string& value) {
    text += name + ": " + value + "\n";
  };
  line("home", facts.home);
  line("activated", yes_no(facts.activated));
  if (facts.configuration_error) line("configuration error", *facts.configuration_error);
  if (facts.activated) {
    line("computer id", *facts.computer_id);
    line("server", *facts.server);
    line("login server", facts.login_server.value_or("none (activated with a code)"));
  }
  if (facts.in_use) {
    line("served", *facts.in_use ? "yes (a process holds this home)" : "no");
  } else {
    line("served", "unknown (" + *facts.lock_error + ")");
  }
  if (facts.ledger_error) {
    line("outcomes waiting", "unknown (" + *facts.ledger_error + ")");
    // With a ledger error, the per-kind counts and the command line are left out entirely.
    return text;
  }
  line("outcomes waiting", std::to_string(facts.waiting()) + " (" + std::to_string(facts.waiting_settlements) +
                               " tool outcomes, " + std::to_string(facts.waiting_reports) + " command reports)");
  // Without a process, an open command is one the last process left behind;
  // the next start settles it.
  if (facts.in_use.value_or(true)) {
    // An unknown lock state (in_use empty) counts as served, so open commands are then called
    // running rather than left behind.
    line("running commands", std::to_string(facts.open_commands));
  } else {
    line("commands left unsettled", std::to_string(facts.open_commands));
  }
  return text;
}

nlohmann::ordered_json to_json(const HomeFacts& facts) {
  nlohmann::ordered_json json;
  json["home"] = facts.home;
  json["activated"] = facts.activated;
  // Each key is written in every case, as null when absent, and ordered_json keeps insertion
  // order, so scripts always see the same keys in the same order.
  json["configurationError"] = or_null(facts.configuration_error);
  json["computerId"] = or_null(facts.computer_id);
  json["server"] = or_null(facts.server);
  json["loginServer"] = or_null(facts.login_server);
  json["served"] = or_null(facts.in_use);
  json["lockError"] = or_null(facts.lock_error);
  if (facts.ledger_error) {
    json["waiting"] = nullptr;
    json["runningCommands"] = nullptr;
    json["unsettledCommands"] = nullptr;
  } else {
    json["waiting"] = {{"total", facts.waiting()},
                       {"settlements", facts.waiting_settlements},
                       {"commandReports", facts.waiting_reports}};
    const bool served = facts.in_use.value_or(true);
    // Same split as describe: three open commands with in_use false give runningCommands 0 and
    // unsettledCommands 3. An unknown lock state counts as served.
    json["runningCommands"] = served ? facts.open_commands : 0;
    json["unsettledCommands"] = served ? 0 : facts.open_commands;
  }
  json["ledgerError"] = or_null(facts.ledger_error);
  return json;
}

}  // namespace tavik_link::commands
