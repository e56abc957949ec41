/*
 * Builds the help texts from one constant table of commands. help_text prints each entry's name
 * and summary in table order. command_help finds one entry by exact name and joins its usage,
 * summary and option lines. The array's size must equal the number of entries: more entries do not
 * compile, and fewer would leave empty entries that help_text still prints as blank-named rows.
 */
#include "commands/usage.h"

#include <array>

namespace tavik_link::commands {

namespace {

// Every field views a string literal, so the table can be constexpr and its views stay valid for
// the whole program.
struct CommandDoc {
  std::string_view name;
  std::string_view summary;
  std::string_view usage;
  // Finished lines, each indented two spaces and ending in a newline, with descriptions aligned.
  // command_help appends the --help line in the same layout, so a new option should follow it.
  std::string_view options;
};

// The order of entries is the order of the command list in help_text.
constexpr std::array<CommandDoc, 9> kCommands{{
    {"desktop", "the menu-bar application: connect (signing in when needed) and show the state",
     "tavik-link desktop [--server URL] [--home DIR] [--no-browser] [--scope-best-effort]",
     "  --server URL    the Tavik address (default https://api.tavik.ai)\n"
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"
     "  --no-browser    print the sign-in link instead of opening the browser\n"
     "  --scope-best-effort  serve a scope the kernel cannot enforce with path checks only\n"},
    {"login", "sign this machine in through the browser with a device code",
     "tavik-link login [--server URL] [--home DIR] [--no-browser]",
     "  --server URL    the Tavik address (default: the one of the previous login)\n"
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"
     "  --no-browser    print the sign-in link instead of opening the browser\n"},
    {"activate", "enrol this machine with a one-time activation code",
     "tavik-link activate --server URL --code CODE [--home DIR]",
     "  --server URL    the Vorn server address (required)\n"
     "  --code CODE     the one-time activation code (required)\n"
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"},
    {"run", "serve this machine (with a tray icon, or headless when TAVIK_COMPUTER_NO_TRAY is set)",
     "tavik-link run [--home DIR] [--scope-best-effort]",
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"
     "  --scope-best-effort  serve a scope the kernel cannot enforce with path checks only\n"},
    {"status", "show the identity, the servers, whether a process serves the home and what waits",
     "tavik-link status [--home DIR] [--json]",
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"
     "  --json          one JSON object instead of lines\n"},
    {"logout", "remove the identity of a home that no process serves",
     "tavik-link logout [--home DIR] [--force]",
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"
     "  --force         sign out even while outcomes wait for the server\n"},
    {"activity", "show what the service did on this machine: tools, commands, management",
     "tavik-link activity [--home DIR] [-n N] [--follow] [--json]",
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"
     "  -n N            the last N events (default 20)\n"
     "  --follow        keep printing new events until Ctrl+C\n"
     "  --json          the journal's JSON lines as they are\n"},
    {"service", "keep run serving a home in the background (systemd user unit, launchd agent)",
     "tavik-link service <install|uninstall|status> [--home DIR]",
     "  install         write the service file for the home and start it now and at each login\n"
     "  uninstall       stop the service and remove its file\n"
     "  status          the service file, the home it serves and what the service manager says\n"
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"},
    {"scope", "limit the service to chosen folders (kernel-checked paths for files, Landlock for commands)",
     "tavik-link scope <add [--read-only] PATH|remove PATH|list> [--home DIR]",
     "  add PATH        allow an existing folder (stored as its real path); not one that holds the\n"
     "                  home or lies inside it, nor one inside or around an allowed folder\n"
     "  --read-only     with add: the service may read the folder but change nothing in it\n"
     "  remove PATH     take a folder out; with none left nothing is confined\n"
     "  list            the allowed folders\n"
     "  --home DIR      the Computer home (default $TAVIK_COMPUTER_HOME, else ~/.tavik-link)\n"},
}};

}  // namespace

std::string help_text() {
  std::string text = "usage: tavik-link <command> [options]\n\ncommands:\n";
  for (const CommandDoc& doc : kCommands) {
    std::string name(doc.name);
    // resize both pads and cuts: names up to ten characters line up, and a longer one would be
    // shortened. Every name here has at most eight.
    name.resize(10, ' ');
    // "status", for example, becomes "  status    show the identity, ...".
    text += "  " + name + std::string(doc.summary) + "\n";
  }
  text +=
      "\n"
      "  tavik-link <command> --help   the options of one command\n"
      "  tavik-link --version          the version and the commit it was built from\n";
  return text;
}

std::optional<std::string> command_help(std::string_view command) {
  for (const CommandDoc& doc : kCommands) {
    // An exact, case-sensitive match, so "Status" or a prefix such as "stat" finds nothing.
    if (doc.name != command) continue;
    return "usage: " + std::string(doc.usage) + "\n\n" + std::string(doc.summary) + "\n\noptions:\n" +
           std::string(doc.options) + "  --help          this text\n";
  }
  // A word that names no command gets no text; what to print then is left to the caller.
  return std::nullopt;
}

}  // namespace tavik_link::commands
