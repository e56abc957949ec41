// The allowed folders of a home, kept in "scope.json":
//   {"folders":[{"path":"/home/ana/src","readOnly":false}]}
// An absent file means no scope: nothing is confined.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "scope/scope.h"

namespace computer::scope::file {

inline constexpr std::string_view kFileName = "scope.json";
// Bounds on what is read back: a scope is a short list typed by a person.
inline constexpr std::size_t kMaxBytes = 64 * 1024;
inline constexpr std::size_t kMaxFolders = 64;

// home + "/scope.json".
std::string path(const std::string& home);

// Reads the scope of `home`. No file is the empty scope. A file that cannot
// be read or does not hold a valid scope is an error naming the file: the
// folders are a security boundary, so a damaged list is never taken for a
// shorter one (or for none).
std::expected<Scope, std::string> load(const std::string& home);

// Writes the scope durably (temporary, flush, rename, directory flush), mode
// 0600. The home must exist.
std::expected<void, std::string> save(const std::string& home, const Scope& scope);

// Checks a folder for `add`: `requested` must name an existing directory; it
// is stored as its real path (symbolic links resolved, absolute, normalised).
// Refused: a folder that holds the home or lies inside it, a folder already
// in the scope, one inside or around an allowed folder, and a scope already
// at kMaxFolders. `home` need not exist yet.
std::expected<Folder, std::string> check_new(const Scope& scope, const std::string& home,
                                             const std::string& requested, bool read_only);

// The scope without the folder `requested` names (as stored, or as its real
// path when it still exists). An unknown folder is an error.
std::expected<Scope, std::string> without(const Scope& scope, const std::string& requested);

}  // namespace computer::scope::file
