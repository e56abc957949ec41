/*
 * Runs the scope subcommands. parse turns the arguments into a Request, then scope loads the
 * home's scope file and lists, removes or adds an allowed folder. Remove and add each build a
 * whole new Scope and write it with scope_file::save. Add first lets scope_file::check_new judge
 * the path against the current scope and the home, then makes sure the home directory exists. The
 * output only reports the saved change, which applies when serving next starts.
 */
#include "commands/scope.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>

#include "home_trust.h"
#include "scope/scope_file.h"

namespace tavik_link::commands {

namespace {

namespace scope_file = computer::scope::file;
using computer::scope::Folder;
using computer::scope::Scope;

constexpr const char* kUsage = "usage: tavik-link scope <add [--read-only] PATH|remove PATH|list> [--home DIR]";
constexpr const char* kApplies = "the change applies the next time tavik-link starts serving";
constexpr const char* kNothingConfined =
    "no allowed folders: nothing is confined, the service reaches everything this user can";

struct Request {
  std::string action;
  std::optional<std::string> path;
  bool read_only = false;
};

// "scope ACTION [--read-only] [PATH] [--home DIR]" in any order after the action.
std::expected<Request, std::string> parse(const Arguments& args) {
  // args[0] is the command word, so fewer than two arguments means no action was given and the
  // usage is the error.
  if (args.size() < 2) return std::unexpected(std::string(kUsage));
  Request request;
  request.action = args[1];
  if (request.action != "add" && request.action != "remove" && request.action != "list") {
    return std::unexpected(std::string(kUsage));
  }
  std::set<std::string> seen;
  // Starts after the action word. Here `seen` records only option names; a second path ends as
  // "unexpected argument" rather than as a duplicate.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--home") {
      if (!seen.insert(token).second) return std::unexpected("duplicate option: " + token);
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return std::unexpected(token + " requires a value");
      }
      ++i;
      continue;
    }
    // --read-only is an option only for add. With remove or list it reaches the next check, so
    // "scope list --read-only" gives "unknown scope list option: --read-only".
    if (token == "--read-only" && request.action == "add") {
      if (!seen.insert(token).second) return std::unexpected("duplicate option: " + token);
      request.read_only = true;
      continue;
    }
    if (token.starts_with("--")) return std::unexpected("unknown scope " + request.action + " option: " + token);
    // At most one path, and none for list.
    if (request.path || request.action == "list") {
      return std::unexpected("unexpected argument: " + token + "\n" + kUsage);
    }
    request.path = token;
  }
  // "scope add --read-only" alone ends here with "scope add needs a folder path" and the usage.
  if (request.action != "list" && !request.path) {
    return std::unexpected("scope " + request.action + " needs a folder path\n" + kUsage);
  }
  return request;
}

std::string line_of(const Folder& folder) { return folder.path + (folder.read_only ? " (read-only)" : ""); }

CommandResult list(const Scope& scope) {
  // When the scope is not confined, this message replaces an empty list.
  if (!scope.confined()) {
    std::cout << kNothingConfined << "\n";
    return {};
  }
  std::cout << "allowed folders:\n";
  for (const Folder& folder : scope.folders()) std::cout << "  " << line_of(folder) << "\n";
  return {};
}

}  // namespace

CommandResult scope(const Arguments& args) {
  auto request = parse(args);
  if (!request) return std::unexpected(request.error());
  const std::string home = cli_environment::config_home(args);
  auto current = scope_file::load(home);
  if (!current) return std::unexpected(current.error());

  if (request->action == "list") return list(*current);

  if (request->action == "remove") {
    // Errors from without and save are returned as they come. The file is saved before anything is
    // printed, so the messages appear only for a stored change.
    auto rest = scope_file::without(*current, *request->path);
    if (!rest) return std::unexpected(rest.error());
    if (auto saved = scope_file::save(home, *rest); !saved) return std::unexpected(saved.error());
    // The removed folders come from comparing the old and new lists rather than from echoing the
    // argument, so the message names the stored paths that were actually dropped.
    for (const Folder& folder : current->folders()) {
      const auto& kept = rest->folders();
      if (std::find(kept.begin(), kept.end(), folder) == kept.end()) {
        std::cout << "allowed folder removed: " << folder.path << "\n";
      }
    }
    if (!rest->confined()) std::cout << kNothingConfined << "\n";
    std::cout << kApplies << "\n";
    return {};
  }

  // The path is judged before the home is created, so a refused add leaves no new directory
  // behind.
  auto folder = scope_file::check_new(*current, home, *request->path, request->read_only);
  if (!folder) return std::unexpected(folder.error());
  // The scope file lives in the home, which may not exist before the first login.
  if (auto prepared = computer::home_trust::prepare_directory(home); !prepared) {
    return std::unexpected(home + ": " + prepared.error().message());
  }
  // The new folder goes after the existing ones, so their order is kept.
  std::vector<Folder> folders = current->folders();
  folders.push_back(*folder);
  if (auto saved = scope_file::save(home, Scope(std::move(folders))); !saved) return std::unexpected(saved.error());
  std::cout << "allowed folder added: " << line_of(*folder) << "\n";
  // check_new may return the folder under another path than the one typed; when it does, both are
  // shown so the user sees what was stored.
  if (folder->path != *request->path) std::cout << "(stored as its real path; " << *request->path << " leads there)\n";
  std::cout << kApplies << "\n";
  return {};
}

}  // namespace tavik_link::commands
