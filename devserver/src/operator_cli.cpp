/*
 * Runs the "op" command-line client for the operator API: run_operator_command reads the global
 * --url, --port and --ca options, build_call turns the rest into a Call (one HTTP request plus how
 * to print its answer), blocking_http::send delivers it, and the answer is printed. Each command
 * declares a Spec of allowed options, and parse_arguments checks the words against it before any
 * request is built. Exit status is 0 on success or help, 1 for any failure and 2 when no command
 * is given.
 */
#include "operator_cli.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "blocking_http.h"

namespace devserver {

// Printed for a missing command and for "help"; the options and commands listed here are the ones
// fault_call and build_call accept.
const char* const kOperatorUsage =
    "usage: tavik-devserver op [--url URL | --port N] [--ca FILE] <command> [options]\n"
    "  (URL defaults to $TAVIK_DEVSERVER_URL)\n"
    "commands:\n"
    "  health\n"
    "  issue-code [--code CODE] [--computer-id ID]          prints the activation code\n"
    "  add-computer [--computer-id ID] [--credential SECRET]\n"
    "  computers\n"
    "  enqueue --computer-id ID (--data JSON | --type TYPE --payload JSON | --raw-data TEXT\n"
    "          | --raw-frame TEXT) [--event NAME]\n"
    "                                                        prints the event id\n"
    "  events [--computer-id ID]\n"
    "  drop-lease --computer-id ID [--abort]\n"
    "  logins | approve USER_CODE | deny USER_CODE | expire USER_CODE\n"
    "  requests [--endpoint NAME] [--since SEQ] [--min-count N [--wait-ms MS]]\n"
    "  clear-requests\n"
    "  settlements | commands | command-recoveries | management-results | environments | blobs\n"
    "  blob DIGEST                                           writes the blob's bytes\n"
    "  fault respond --endpoint NAME --status N [--body JSON | --raw-body TEXT] [--times N]\n"
    "  fault delay --endpoint NAME --ms N [--times N]\n"
    "  fault close-stream --after N [--abort] [--times N]\n"
    "  fault refuse-lease [--status 401|403] [--times N]\n"
    "  fault reject-settlements [--times N] [--code CODE]\n"
    "  faults | clear-faults\n"
    "  settings [--settlements-recorded true|false] [--keepalive-ms N]\n"
    "  get PATH | post PATH [JSON] | delete PATH                any operator call\n"
    "  (--times 0 keeps a fault until clear-faults)\n";

namespace {

using nlohmann::json;

// Option names keep their leading "--"; an option given twice keeps its last value.
struct Arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;

  std::optional<std::string> value(const std::string& name) const {
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
};

// positional is both the minimum and the maximum: fewer is "missing argument", more is "unexpected
// argument".
struct Spec {
  std::set<std::string> values;
  std::set<std::string> flags;
  std::size_t positional = 0;
};

std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args, std::size_t from,
                                                      const Spec& spec) {
  Arguments parsed;
  // Flags are matched before value options, and the word after a value option is taken as is, even
  // one starting with "--": "--code --times" sets --code to "--times".
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (spec.flags.contains(arg)) {
      parsed.flags.insert(arg);
    } else if (spec.values.contains(arg)) {
      if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
      parsed.values[arg] = args[++i];
    } else if (!arg.starts_with("--") && parsed.positional.size() < spec.positional) {
      parsed.positional.push_back(arg);
    } else {
      return std::unexpected("unexpected argument: " + arg);
    }
  }
  if (parsed.positional.size() < spec.positional) return std::unexpected("missing argument");
  return parsed;
}

std::expected<json, std::string> json_argument(const std::string& option, const std::string& text) {
  // Parses without exceptions; a bad text comes back discarded and becomes an error message that
  // quotes the text.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(option + " is not JSON: " + text);
  return value;
}

std::expected<std::uint64_t, std::string> number_argument(const std::string& option, const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be an unsigned number, so "-5", "" or "3ms" are refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(option + " needs a number");
  return value;
}

// What a command sends and what of the answer it prints.
struct Call {
  explicit Call(blocking_http::Request made, std::string member = {}, bool raw_body = false)
      : request(std::move(made)), print_member(std::move(member)), raw(raw_body) {}

  blocking_http::Request request;
  std::string print_member;  // print only this member of the answer; empty: all of it
  bool raw = false;          // print the body as it is
};

blocking_http::Request request(std::string method, std::string target, const json& body = nullptr) {
  blocking_http::Request made;
  made.method = std::move(method);
  made.target = std::move(target);
  // A null body, the default, sends neither a body nor a Content-Type; an empty json::object()
  // still sends "{}".
  if (!body.is_null()) {
    made.body = body.dump();
    made.headers.push_back({"Content-Type", "application/json"});
  }
  return made;
}

// Copies the listed options into a JSON object under the given keys.
void copy_strings(const Arguments& args, json& body, std::initializer_list<std::pair<const char*, const char*>> map) {
  // Options left out leave their keys out, and values stay strings even when they look numeric.
  for (const auto& [option, key] : map) {
    if (auto value = args.value(option)) body[key] = *value;
  }
}

std::expected<Call, std::string> fault_call(const std::vector<std::string>& args) {
  // args[0] is "fault" and args[1] the kind; options are read from index 2, --times is accepted
  // for every kind, and an unknown kind fails before parsing.
  if (args.size() < 2) return std::unexpected("fault needs a kind");
  const std::string& kind = args[1];
  Spec spec{{"--times"}, {}, 0};
  if (kind == "respond") spec.values.insert({"--endpoint", "--status", "--body", "--raw-body"});
  else if (kind == "delay") spec.values.insert({"--endpoint", "--ms"});
  else if (kind == "close-stream") { spec.values.insert("--after"); spec.flags.insert("--abort"); }
  else if (kind == "refuse-lease") spec.values.insert("--status");
  else if (kind == "reject-settlements") spec.values.insert("--code");
  else return std::unexpected("unknown fault kind: " + kind);
  auto parsed = parse_arguments(args, 2, spec);
  if (!parsed) return std::unexpected(parsed.error());

  json rule = {{"kind", kind}};
  copy_strings(*parsed, rule, {{"--endpoint", "endpoint"}, {"--raw-body", "raw_body"}, {"--code", "code"}});
  // Options the kind does not allow were already refused by parse_arguments, so this loop only
  // finds allowed ones; "fault close-stream --after 3 --abort" gives
  // {"kind":"close-stream","after_frames":3,"abort":true}.
  for (auto [option, key] : {std::pair{"--times", "times"}, {"--status", "status"}, {"--ms", "delay_ms"},
                             {"--after", "after_frames"}}) {
    if (auto text = parsed->value(option)) {
      auto number = number_argument(option, *text);
      if (!number) return std::unexpected(number.error());
      rule[key] = *number;
    }
  }
  // --body is parsed as JSON, while --raw-body stays a string.
  if (auto body = parsed->value("--body")) {
    auto value = json_argument("--body", *body);
    if (!value) return std::unexpected(value.error());
    rule["body"] = *value;
  }
  if (parsed->flags.contains("--abort")) rule["abort"] = true;
  return Call{request("POST", "/operator/faults", rule), "id"};
}

std::string query_of(const Arguments& args, std::initializer_list<std::pair<const char*, const char*>> map) {
  std::string query;
  for (const auto& [option, key] : map) {
    // Values are joined without percent-encoding, in the order of the list, not the command line:
    // "--since 4 --endpoint X" gives "?endpoint=X&since=4".
    if (auto value = args.value(option)) query += (query.empty() ? "?" : "&") + std::string(key) + "=" + *value;
  }
  return query;
}

std::expected<Call, std::string> build_call(const std::vector<std::string>& args) {
  // The caller has already checked that args is not empty.
  const std::string& command = args[0];
  static const std::map<std::string, std::string> kListings = {
      {"health", "/operator/health"},           {"computers", "/operator/computers"},
      {"logins", "/operator/logins"},           {"settlements", "/operator/settlements"},
      {"commands", "/operator/commands"},       {"command-recoveries", "/operator/command-recoveries"},
      {"management-results", "/operator/management-results"},
      {"environments", "/operator/environments"}, {"blobs", "/operator/blobs"},
      {"faults", "/operator/faults"}};
  if (command == "fault") return fault_call(args);

  Spec spec;
  if (command == "issue-code") spec.values = {"--code", "--computer-id"};
  else if (command == "add-computer") spec.values = {"--computer-id", "--credential"};
  else if (command == "enqueue") {
    spec.values = {"--computer-id", "--data", "--type", "--payload", "--raw-data", "--raw-frame", "--event"};
  }
  else if (command == "events") spec.values = {"--computer-id"};
  else if (command == "drop-lease") { spec.values = {"--computer-id"}; spec.flags = {"--abort"}; }
  else if (command == "approve" || command == "deny" || command == "expire" || command == "blob" || command == "get" || command == "delete") spec.positional = 1;
  else if (command == "post") spec.positional = 2;
  else if (command == "requests") spec.values = {"--endpoint", "--since", "--min-count", "--wait-ms"};
  else if (command == "settings") spec.values = {"--settlements-recorded", "--keepalive-ms"};
  else if (command != "clear-requests" && command != "clear-faults" && !kListings.contains(command)) {
    return std::unexpected("unknown command: " + command);
  }
  // `post PATH` may leave out its body.
  std::vector<std::string> padded = args;
  // Supplies an empty object so that "post PATH" still meets the two positionals the Spec
  // requires.
  if (command == "post" && padded.size() == 2) padded.push_back("{}");
  auto parsed = parse_arguments(padded, 1, spec);
  if (!parsed) return std::unexpected(parsed.error());
  const Arguments& a = *parsed;

  // Listing commands print the whole answer.
  if (auto listing = kListings.find(command); listing != kListings.end()) return Call{request("GET", listing->second)};
  if (command == "issue-code") {
    json body = json::object();
    copy_strings(a, body, {{"--code", "code"}, {"--computer-id", "computer_id"}});
    return Call{request("POST", "/operator/activation-codes", body), "code"};
  }
  if (command == "add-computer") {
    json body = json::object();
    copy_strings(a, body, {{"--computer-id", "computer_id"}, {"--credential", "credential"}});
    return Call{request("POST", "/operator/computers", body)};
  }
  if (command == "enqueue") {
    json body = json::object();
    copy_strings(a, body, {{"--computer-id", "computer_id"}, {"--type", "type"}, {"--raw-data", "raw_data"},
                           {"--raw-frame", "raw_frame"}, {"--event", "event"}});
    for (auto [option, key] : {std::pair{"--data", "data"}, {"--payload", "payload"}}) {
      if (auto text = a.value(option)) {
        auto value = json_argument(option, *text);
        if (!value) return std::unexpected(value.error());
        body[key] = *value;
      }
    }
    return Call{request("POST", "/operator/events", body), "id"};
  }
  if (command == "events") return Call{request("GET", "/operator/events" + query_of(a, {{"--computer-id", "computer_id"}}))};
  if (command == "drop-lease") {
    json body = json::object();
    copy_strings(a, body, {{"--computer-id", "computer_id"}});
    if (a.flags.contains("--abort")) body["abort"] = true;
    return Call{request("POST", "/operator/leases/drop", body)};
  }
  if (command == "approve" || command == "deny" || command == "expire") {
    // The command name becomes the path, as in "approve" giving /operator/logins/approve; the
    // server matches user codes case-insensitively.
    return Call{request("POST", "/operator/logins/" + command, {{"user_code", a.positional[0]}})};
  }
  if (command == "requests") {
    return Call{request("GET", "/operator/requests" + query_of(a, {{"--endpoint", "endpoint"}, {"--since", "since"},
                                                                   {"--min-count", "min_count"}, {"--wait-ms", "wait_ms"}}))};
  }
  if (command == "clear-requests") return Call{request("DELETE", "/operator/requests")};
  if (command == "clear-faults") return Call{request("DELETE", "/operator/faults")};
  // raw makes the answer's bytes print unchanged, with no newline added.
  if (command == "blob") return Call{request("GET", "/operator/blobs/" + a.positional[0]), "", true};
  if (command == "settings") {
    json body = json::object();
    if (auto recorded = a.value("--settlements-recorded")) {
      // Only the exact lowercase words pass.
      if (*recorded != "true" && *recorded != "false") return std::unexpected("--settlements-recorded takes true or false");
      body["settlements_recorded"] = *recorded == "true";
    }
    if (auto keepalive = a.value("--keepalive-ms")) {
      auto number = number_argument("--keepalive-ms", *keepalive);
      if (!number) return std::unexpected(number.error());
      body["keepalive_ms"] = *number;
    }
    return Call{request("POST", "/operator/settings", body)};
  }
  // The path is sent as typed and may carry its own query.
  if (command == "get") return Call{request("GET", a.positional[0])};
  if (command == "delete") return Call{request("DELETE", a.positional[0])};
  // Only "post" reaches this point, with its body as the second positional.
  auto body = json_argument("body", a.positional[1]);
  if (!body) return std::unexpected(body.error());
  return Call{request("POST", a.positional[0], *body)};
}

int fail(const std::string& message) {
  // Every error goes to stderr under one prefix and gives exit status 1.
  std::cerr << "tavik-devserver op: " << message << "\n";
  return 1;
}

}  // namespace

int run_operator_command(const std::vector<std::string>& args) {
  std::string url;
  // The environment value is only a default; a later --url or --port replaces it.
  if (const char* from_environment = std::getenv("TAVIK_DEVSERVER_URL")) url = from_environment;
  std::string ca_file;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); i += 2) {
    if (i + 1 >= args.size()) return fail(args[i] + " needs a value");
    if (args[i] == "--url") url = args[i + 1];
    else if (args[i] == "--port") url = "http://127.0.0.1:" + args[i + 1];
    else if (args[i] == "--ca") ca_file = args[i + 1];
    else return fail("unknown option: " + args[i]);
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (rest.empty() || rest[0] == "help") {
    std::cout << kOperatorUsage;
    return rest.empty() ? 2 : 0;
  }
  if (url.empty()) return fail("give --url or --port (or set TAVIK_DEVSERVER_URL)");
  auto server = blocking_http::parse_url(url);
  if (!server) return fail(server.error());
  // Set after parse_url, so it stays empty when --ca was not given.
  server->ca_file = ca_file;

  auto call = build_call(rest);
  if (!call) return fail(call.error());
  auto response = blocking_http::send(*server, call->request);
  if (!response) return fail(response.error());
  // Any status outside 200..299 fails and prints the status and the answer body.
  if (response->status < 200 || response->status > 299) {
    return fail("HTTP " + std::to_string(response->status) + ": " + response->body);
  }
  if (call->raw) {
    std::cout << response->body;
    return 0;
  }
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return fail("answer is not JSON: " + response->body);
  // A string member prints without quotes and other values compactly: an enqueue answer
  // {"id":"17"} prints 17; if the member is missing, the whole answer prints with two-space
  // indents.
  if (!call->print_member.empty() && answer.contains(call->print_member)) {
    const json& member = answer[call->print_member];
    std::cout << (member.is_string() ? member.get<std::string>() : member.dump()) << "\n";
    return 0;
  }
  std::cout << answer.dump(2) << "\n";
  return 0;
}

}  // namespace devserver
