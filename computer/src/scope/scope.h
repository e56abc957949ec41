// The folders the service may reach on this machine. A scope with no
// folders confines nothing: tools, management and commands see everything
// the user can.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace computer::scope {

// An allowed folder: an absolute path without "." or ".." components and
// without a trailing slash, as it was when it was added.
struct Folder {
  std::string path;
  bool read_only = false;
  friend bool operator==(const Folder&, const Folder&) = default;
};

class Scope {
 public:
  Scope() = default;
  explicit Scope(std::vector<Folder> folders) : folders_(std::move(folders)) {}

  // Whether anything is confined at all.
  bool confined() const { return !folders_.empty(); }
  const std::vector<Folder>& folders() const { return folders_; }

  // The folders for a message or a log line, in order, the read-only ones
  // marked: "/home/ana/src, /home/ana/notes (read-only)".
  std::string describe() const;

 private:
  std::vector<Folder> folders_;
};

}  // namespace computer::scope
