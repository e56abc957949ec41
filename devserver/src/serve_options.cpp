/*
 * Turns the serve arguments into ServeOptions and stops at the first problem with a one-line
 * error. Every option except --stop-on-stdin-eof takes the next argument as its value. Numbers are
 * range-checked by one helper, and paired options are checked only after the whole list is read. A
 * repeated option overwrites its earlier value, except --activation-code, which accumulates.
 */
#include "serve_options.h"

#include <charconv>
#include <limits>

namespace devserver {

const char* const kUsage =
    "usage: tavik-devserver [--port N] [--tls-cert FILE --tls-key FILE] [--keepalive-ms N]\n"
    "                       [--login-interval S] [--login-expires-in S]\n"
    "                       [--computer-id ID --credential SECRET] [--activation-code CODE]...\n"
    "                       [--stop-on-stdin-eof]\n"
    "       tavik-devserver op [--url URL | --port N] [--ca FILE] <command> [options]\n"
    "       (tavik-devserver op help lists the operator commands)\n";

namespace {

// from_chars must consume the whole text, so "80x", an empty string, a sign or leading spaces are
// refused. So is an overflowing value or one outside low to high, both bounds inclusive.
std::expected<std::uint64_t, std::string> number(const std::string& option, const std::string& text,
                                                 std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace

std::expected<ServeOptions, std::string> parse_serve_options(const std::vector<std::string>& args) {
  ServeOptions options;
  std::optional<std::string> computer_id;
  std::optional<std::string> credential;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--stop-on-stdin-eof") {
      options.stop_on_stdin_eof = true;
      continue;
    }
    // This runs before the option name is looked at, so an unknown flag at the end of the list
    // gives the same message as a known option with no value.
    if (i + 1 >= args.size()) return std::unexpected("unknown option or missing value: " + option);
    // The pre-increment consumes the value, so the loop's ++i then moves on to the next option.
    const std::string& value = args[++i];
    if (option == "--port") {
      // Port 0 is allowed. The range ends at 65535, so the cast to uint16_t cannot truncate.
      auto port = number(option, value, 0, std::numeric_limits<std::uint16_t>::max());
      if (!port) return std::unexpected(port.error());
      options.port = static_cast<std::uint16_t>(*port);
    } else if (option == "--tls-cert") {
      options.tls_cert = value;
    } else if (option == "--tls-key") {
      options.tls_key = value;
    } else if (option == "--keepalive-ms") {
      auto ms = number(option, value, 1, 3600000);
      if (!ms) return std::unexpected(ms.error());
      options.keepalive = std::chrono::milliseconds(*ms);
    } else if (option == "--login-interval") {
      auto seconds = number(option, value, 1, 3600);
      if (!seconds) return std::unexpected(seconds.error());
      options.login.interval_seconds = *seconds;
    } else if (option == "--login-expires-in") {
      auto seconds = number(option, value, 1, 86400);
      if (!seconds) return std::unexpected(seconds.error());
      options.login.expires_in_seconds = *seconds;
    } else if (option == "--computer-id") {
      computer_id = value;
    } else if (option == "--credential") {
      credential = value;
    } else if (option == "--activation-code") {
      options.activation_codes.push_back(value);
    } else {
      return std::unexpected("unknown option: " + option);
    }
  }
  // Both must be set or both empty. A value given explicitly as an empty string counts as not set.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  if (computer_id.has_value() != credential.has_value()) {
    return std::unexpected("--computer-id and --credential go together");
  }
  // The Identity is built only after the pair check, so both values are present here.
  if (computer_id) options.computer = Identity{*computer_id, *credential};
  return options;
}

}  // namespace devserver
