/*
 * Resolves the inputs each command needs from its arguments and environment variables, with
 * fallbacks so that the configuration home and the hostname always have a value.
 */
#include "cli_environment.h"

#include <algorithm>

#include "environment.h"
#include "program_output.h"
#include "utf8.h"

namespace tavik_link {

namespace cli_environment {

std::optional<std::string> option(const Arguments& args, const std::string& name) {
  const std::string token = "--" + name;
  auto it = std::find(args.begin(), args.end(), token);
  // A flag that is the last element has no value and counts as absent, e.g. {"login", "--home"}
  // gives nullopt; only the first occurrence is looked at.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

std::string config_home(const Arguments& args) {
  if (auto home = option(args, "home")) return *home;
  // An empty TAVIK_COMPUTER_HOME is skipped, like an unset one.
  if (auto home = computer::environment::var_os("TAVIK_COMPUTER_HOME"); home && !home->empty()) {
    return *home;
  }
  return default_config_home();
}

std::string hostname() {
  auto value = computer::environment::var_text("HOSTNAME");
  // COMPUTERNAME is tried only when HOSTNAME yields nothing; a HOSTNAME of only whitespace goes
  // straight to the program instead.
  if (!value) value = computer::environment::var_text("COMPUTERNAME");
  if (value) {
    std::string_view trimmed = computer::utf8::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return hostname_from_program();
}

std::string hostname_from_program() {
  // The exit status is not consulted: whatever the program printed counts.
  if (auto output = program_output({"hostname"})) {
    // Lossy decoding, so output that is not valid UTF-8 still gives a name.
    std::string decoded = computer::utf8::decode_lossy(output->standard_output);
    std::string_view trimmed = computer::utf8::trim(decoded);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Computer";
}

std::expected<std::string, std::string> user_home_directory() {
  if (auto home = computer::environment::home_directory()) return *home;
  return std::unexpected("native home directory is unavailable or not a local absolute path");
}

bool no_tray() { return computer::environment::var_os("TAVIK_COMPUTER_NO_TRAY").has_value(); }

}  // namespace cli_environment

std::string default_config_home() {
  auto base = computer::environment::var_os("HOME");
  if (!base) base = computer::environment::var_os("USERPROFILE");
  std::string home = base ? *base : ".";
  // A separator is added only when missing: "/home/a" and "/home/a/" both give
  // "/home/a/.tavik-link", while an empty HOME gives ".tavik-link".
  if (!home.empty() && home.back() != '/') home.push_back('/');
  return home + ".tavik-link";
}

}  // namespace tavik_link
