/*
 * Turns the argument list into one command and maps its result to an exit status. run_main first
 * handles a launch with no arguments by redirecting output to a log and choosing the implied
 * command. It then answers help and version requests, and otherwise lets run_command dispatch on
 * the first word. A failing command's message goes to standard error with status 1. Only desktop
 * and login pass through validate_options. Login, activate and headless run hand a coroutine to
 * cli_runtime::runtime.
 */
#include "entry.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>

#include "activation.h"
#include "app_config.h"
#include "authorization/urls.h"
#include "cli_runtime.h"
#include "commands/activity.h"
#include "commands/logout.h"
#include "commands/scope.h"
#include "commands/status.h"
#include "commands/usage.h"
#include "commands/version.h"
#include "login.h"
#include "macos_entry.h"
#include "serve.h"
#include "service/service.h"
#include "tray/tray.h"

namespace tavik_link {

namespace {

namespace env = cli_environment;

CommandResult desktop(const Arguments& args) {
  // The session check comes before any option is read, so even a malformed desktop command line
  // gets this message when there is no tray.
  if (env::no_tray()) {
    return std::unexpected(std::string("desktop requires a GUI session; use run for a NO_TRAY service"));
  }
  if (auto valid = validate_options(args, "desktop"); !valid) return valid;
  // Without --server the default base URL is used; server_url can still reject either value, and
  // its error is returned unchanged.
  auto server = authorization::server_url(env::option(args, "server").value_or(kDefaultApiBaseUrl));
  if (!server) return std::unexpected(server.error());
  auto user_home = env::user_home_directory();
  if (!user_home) return std::unexpected(user_home.error());
  // A plain search is enough here because validate_options has already rejected every token it
  // does not know.
  bool no_browser = std::find(args.begin(), args.end(), "--no-browser") != args.end();
  const bool best_effort = std::find(args.begin(), args.end(), "--scope-best-effort") != args.end();
  desktop::DesktopOptions options{env::config_home(args), *server, env::hostname(), *user_home, no_browser};
  return tray::desktop(options, best_effort);
}

CommandResult login(const Arguments& args) {
  if (auto valid = validate_options(args, "login"); !valid) return valid;
  std::string home = env::config_home(args);
  // Empty: the flow reuses the login server of the previous login.
  std::string server = env::option(args, "server").value_or("");
  auto user_home = env::user_home_directory();
  if (!user_home) return std::unexpected(user_home.error());
  bool no_browser = std::find(args.begin(), args.end(), "--no-browser") != args.end();
  authorization::FlowInputs inputs{server, home, env::hostname(), *user_home, no_browser, /*replace=*/true};
  // The lambda captures inputs by value, so the coroutine it starts owns its own copy of them.
  return cli_runtime::runtime([inputs]() { return login::execute(inputs); });
}

CommandResult activate(const Arguments& args) {
  // Activate only checks that both options are present; no other token is scanned, so unknown
  // extras pass.
  for (const char* name : {"server", "code"}) {
    if (!env::option(args, name)) return std::unexpected("--" + std::string(name) + " is required");
  }
  std::string home = env::config_home(args);
  std::string hostname = env::hostname();
  auto user_home = env::user_home_directory();
  if (!user_home) return std::unexpected(user_home.error());
  activation::ActivationOptions options{*env::option(args, "server"), *env::option(args, "code"), home,
                                        hostname, *user_home};
  return cli_runtime::runtime([options]() { return activation::activate(options); });
}

CommandResult run(const Arguments& args) {
  std::string home = env::config_home(args);
  const bool best_effort = commands::has_flag(args, "--scope-best-effort");
  // With a tray, run loads the configuration itself and reports a load failure prefixed with the
  // configuration file's path. Without one, serve loads the home inside the runtime.
  if (!env::no_tray()) {
    auto config = config::ComputerConfig::load(home);
    if (!config) return std::unexpected(config::ComputerConfig::file(home) + ": " + config.error().message());
    return tray::serve(*config, best_effort);
  }
  return cli_runtime::runtime([home, best_effort]() { return serve(home, best_effort); });
}

CommandResult run_command(const Arguments& args) {
  // front() needs at least one argument; run_main replaces an empty list with an implied command
  // before calling this.
  const std::string& command = args.front();
  if (command == "desktop") return desktop(args);
  if (command == "login") return login(args);
  if (command == "activate") return activate(args);
  if (command == "run") return run(args);
  if (command == "status") return commands::status(args);
  if (command == "logout") return commands::logout(args);
  if (command == "activity") return commands::activity(args);
  if (command == "service") return service::service(args);
  if (command == "scope") return commands::scope(args);
  // Any other word, including one that only differs in case, fails with the usage line as its
  // message.
  return std::unexpected(std::string(kUsage));
}

// The text to print on standard output instead of running a command: the
// help of "--help", "-h" and "help" (of one command with "help <command>" or
// "<command> --help") and the version line of "--version".
std::optional<std::string> help_request(const Arguments& args) {
  const std::string& first = args.front();
  // Only the first argument is checked, so "login --version" is not a version request.
  if (first == "--version") return commands::version_line() + "\n";
  if (first == "--help" || first == "-h" || first == "help") {
    if (args.size() > 1) {
      // "help <command>" for a command without its own help falls back to the general help text.
      if (auto text = commands::command_help(args[1])) return text;
    }
    return commands::help_text();
  }
  // "<command> --help" is answered before validation, so "login --server x --help" prints login
  // help instead of failing as an unknown option.
  auto text = commands::command_help(first);
  if (text && std::find(std::next(args.begin()), args.end(), "--help") != args.end()) return text;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> validate_options(const Arguments& args, const std::string& command) {
  // The scan starts after the command word, and option values are skipped, so "--home a --server
  // a" passes while a second "--home" fails as a duplicate.
  std::set<std::string> seen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (!seen.insert(token).second) return std::unexpected("duplicate option: " + token);
    if (token == "--home" || token == "--server") {
      // "--home --no-browser" fails with "--home requires a value", as does an empty value or
      // --home as the last token.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return std::unexpected(token + " requires a value");
      }
      ++i;  // the value is never taken for an option
      continue;
    }
    if (token == "--no-browser") continue;
    // For login, this flag fails as "unknown login option: --scope-best-effort".
    if (command == "desktop" && token == "--scope-best-effort") continue;
    return std::unexpected("unknown " + command + " option: " + token);
  }
  return {};
}

int run_main(Arguments args) {
  std::optional<computer::UniqueFd> log;
  // An empty list means a native launch. The log is redirected first, so every later line on
  // standard output or error lands in it.
  if (args.empty()) {
    auto redirected = macos_entry::redirect_log();
    if (!redirected) {
      std::cerr << redirected.error() << std::endl;
      return 1;
    }
    // The descriptor is held in this optional until run_main returns.
    log.emplace(std::move(*redirected));
    args = macos_entry::arguments(args, env::no_tray());
    std::cerr << "Computer native entry: " << args.front() << std::endl;
  }
  if (auto text = help_request(args)) {
    std::cout << *text << std::flush;
    // A failed write to standard output, such as a closed stream, turns the help into exit status
    // 1.
    return std::cout ? 0 : 1;
  }
  CommandResult result = run_command(args);
  if (!result) std::cerr << result.error() << std::endl;
  return result ? 0 : 1;
}

}  // namespace tavik_link
