/*
 * Writes the systemd user unit that runs the executable with run --home, and parses the ExecStart
 * line back into arguments. systemd_exec_arguments undoes exactly the four escapes systemd_quote
 * writes, so a path with spaces, quotes, % or $ reads back unchanged from a unit this file wrote.
 */
#include "service/systemd_unit.h"

#include "service/service_text.h"

namespace tavik_link::service {

std::string systemd_quote(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      // Example: a home of /a b%c becomes "/a b%%c"; the surrounding quotes keep the space inside
      // one argument.
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '%': quoted += "%%"; break;
      case '$': quoted += "$$"; break;
      default: quoted += c;
    }
  }
  return quoted + "\"";
}

std::expected<std::string, std::string> systemd_unit(const std::string& executable, const std::string& home) {
  // Checking comes before quoting because a newline in a path would split the ExecStart line and
  // no escape here can prevent that.
  if (auto usable = check_service_paths(executable, home); !usable) return std::unexpected(usable.error());
  std::string exec_start;
  // The arguments are joined with single spaces, the only separator the parser below skips.
  for (const std::string& argument : {executable, std::string("run"), std::string("--home"), home}) {
    if (!exec_start.empty()) exec_start += ' ';
    exec_start += systemd_quote(argument);
  }
  return "[Unit]\n"
         "Description=Tavik Link: serves this machine to Tavik\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Environment=TAVIK_COMPUTER_NO_TRAY=1\n"
         "ExecStart=" +
         exec_start +
         "\n"
         // A clean exit (a stop it decided itself) is left alone; a crash or a
         // failed start is retried, spaced so a broken home does not spin.
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::vector<std::string>> systemd_exec_arguments(std::string_view unit) {
  constexpr std::string_view kKey = "ExecStart=";
  std::string_view line;
  // Lines are scanned in order and the first one starting with ExecStart= wins; a last line
  // without a newline still counts, since end falls back to the text's size.
  for (std::size_t start = 0; start < unit.size();) {
    std::size_t end = unit.find('\n', start);
    if (end == std::string_view::npos) end = unit.size();
    std::string_view candidate = unit.substr(start, end - start);
    if (candidate.starts_with(kKey)) {
      line = candidate.substr(kKey.size());
      break;
    }
    start = end + 1;
  }
  // An empty ExecStart value is treated the same as a missing line.
  if (line.empty()) return std::nullopt;

  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    // Each argument must be quoted; a bare word means the line is not in systemd_unit's form.
    if (line[i] != '"') return std::nullopt;
    std::string argument;
    for (++i;; ++i) {
      if (i >= line.size()) return std::nullopt;  // unbalanced quote
      char c = line[i];
      if (c == '"') break;
      // A lone % or $, or a backslash before anything else, is kept as written; i + 1 < size keeps
      // the lookahead in range. Trace: %%c reads as %c, with i stepping past both percent signs.
      if ((c == '\\' || c == '%' || c == '$') && i + 1 < line.size()) {
        char next = line[i + 1];
        bool doubled = c != '\\' && next == c;
        bool escaped = c == '\\' && (next == '\\' || next == '"');
        if (doubled || escaped) {
          argument += next;
          ++i;
          continue;
        }
      }
      argument += c;
    }
    // Steps past the closing quote.
    ++i;
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace tavik_link::service
