#include "scope/landlock_rules.h"

#include <cstdlib>
#include <utility>

namespace computer::scope {

namespace {

using platform::LandlockAccess;

// Where programs, their libraries and the system's configuration live.
constexpr const char* kSystemFolders[] = {"/usr",  "/bin",   "/sbin", "/lib", "/lib32",
                                          "/lib64", "/libx32", "/etc",  "/opt"};
// The devices nearly every program opens.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/tty"};

// The user's git configuration, read only: git stops at a configuration file
// it may not read, so without these no git command but --version would run.
std::vector<std::string> git_configuration() {
  std::vector<std::string> paths;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') paths.push_back(std::string(home) + "/.gitconfig");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') {
    paths.push_back(std::string(config) + "/git");
  } else if (home != nullptr && *home == '/') {
    paths.push_back(std::string(home) + "/.config/git");
  }
  return paths;
}

}  // namespace

bool commands_confinable() { return platform::landlock_abi() > 0; }

std::vector<platform::LandlockRule> command_rules(const Scope& scope, const std::string& tmpdir) {
  std::vector<platform::LandlockRule> rules;
  for (const Folder& folder : scope.folders()) {
    rules.push_back({folder.path, folder.read_only ? LandlockAccess::ReadExecute : LandlockAccess::ReadWrite});
  }
  for (const char* folder : kSystemFolders) rules.push_back({folder, LandlockAccess::ReadExecute});
  for (const char* device : kDevices) rules.push_back({device, LandlockAccess::ReadWrite});
  rules.push_back({"/proc", LandlockAccess::Read});
  for (std::string& path : git_configuration()) rules.push_back({std::move(path), LandlockAccess::Read});
  rules.push_back({tmpdir, LandlockAccess::ReadWrite});
  return rules;
}

}  // namespace computer::scope
