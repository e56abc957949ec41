// The command line of `tavik-devserver` when it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "identities.h"
#include "logins.h"

namespace devserver {

struct ServeOptions {
  std::uint16_t port = 8787;  // 0: any free port
  std::string tls_cert;       // PEM files; both or neither
  std::string tls_key;
  std::chrono::milliseconds keepalive{15000};
  LoginSettings login;
  std::optional<Identity> computer;           // registered at start
  std::vector<std::string> activation_codes;  // issued at start
  bool stop_on_stdin_eof = false;             // end when standard input closes
};

// Parses the arguments after the program name; the error is one line.
std::expected<ServeOptions, std::string> parse_serve_options(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace devserver
