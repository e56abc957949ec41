// What a command may reach under a scope, as Landlock rules, and whether
// this system can enforce them.
#pragma once

#include <string>
#include <vector>

#include "platform/landlock.h"
#include "scope/scope.h"

namespace computer::scope {

// Whether commands can be confined to the allowed folders here: the kernel
// offers Landlock.
bool commands_confinable();

// The rules of a confined command: read and write beneath each allowed
// folder (read and execute only beneath a read-only one); read and execute
// of the system's folders (/usr, /bin, /sbin, /lib*, /etc, /opt); read and
// write of /dev/null, /dev/zero, /dev/urandom and /dev/tty; read of /proc;
// read of the user's git configuration (~/.gitconfig and the git folder of
// $XDG_CONFIG_HOME or ~/.config); read and write beneath `tmpdir`, the
// command's own temporary directory. Nothing else: the rest of the file
// system, the user's home and the Computer's home among it, is out of reach. Paths that do not exist are
// skipped when the ruleset is built.
std::vector<platform::LandlockRule> command_rules(const Scope& scope, const std::string& tmpdir);

}  // namespace computer::scope
