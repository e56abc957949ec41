/*
 * Walks a directory tree depth first with one Frame per level. Each Frame holds an open DIR and
 * its entries, all read and sorted before any is visited. walk opens the root and then loops: it
 * takes the next item of the deepest frame, filters it by hidden name, pruned name and ignore
 * rules, calls visit, and descends into directories with openat on the parent's descriptor.
 * Entering a frame pushes the ignore files found among its names onto the shared IgnoreStack, and
 * leaving pops exactly that many. path is one shared buffer, cut back to each frame's path_length
 * before a child name is appended.
 */
#include "management/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "scope/beneath.h"

namespace computer::management::walk {

namespace {

constexpr std::array<std::string_view, 22> kPrunedNames = {
    ".git",        ".next",        "build",          ".turbo",
    ".gradle",     "dist",         "logs",           "log",
    "out",         "coverage",     "node_modules",   "Pods",
    "target",      "vendor",       "venv",           ".venv",
    "__pycache__", "playwright-report", "test-results", ".playwright-profile",
    ".browser-screenshot", ".agent-browser-profile",
};

// offset and length index into Frame::names, so all entries of a directory share one string
// buffer.
struct Item {
  std::uint32_t offset;
  std::uint32_t length;
  browse::EntryType type;
  bool skipped;  // neither a directory, a link nor a file we could type
};

// One open directory of the walk and its entries, read in full before any
// is visited so that its ignore files apply to all of them.
struct Frame {
  DIR* dir = nullptr;
  std::size_t path_length = 0;
  std::string names;
  std::vector<Item> items;
  // next is the index of the item to visit next; ignore_lists counts the ignore files this frame
  // pushed, so that leave can pop them.
  std::size_t next = 0;
  int ignore_lists = 0;

  std::string_view name(const Item& item) const { return std::string_view(names).substr(item.offset, item.length); }
  void close() {
    if (dir != nullptr) ::closedir(dir);
    dir = nullptr;
  }
};

int open_directory_at(int parent, const char* name, int extra_flags) {
  int fd;
  while ((fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | extra_flags)) < 0 &&
         errno == EINTR) {
  }
  return fd;
}

browse::EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return browse::EntryType::Directory;
  if (S_ISLNK(mode)) return browse::EntryType::Symlink;
  // Anything that is neither a directory nor a link counts as a file, including FIFOs and devices.
  return browse::EntryType::File;
}

// Reads the entries of `fd` (taking it over) into `frame`, sorted by name.
bool load(Frame& frame, int fd) {
  frame.dir = ::fdopendir(fd);
  if (frame.dir == nullptr) {
    ::close(fd);
    return false;
  }
  frame.names.clear();
  frame.items.clear();
  frame.next = 0;
  frame.ignore_lists = 0;
  const int dir_fd = ::dirfd(frame.dir);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(frame.dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    // Skips "." and ".." by comparing characters directly.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // offset is the size of names before this name is appended.
    Item item{static_cast<std::uint32_t>(frame.names.size()), 0, browse::EntryType::File, false};
    // d_type spares a stat for most entries. Only DT_UNKNOWN costs an fstatat, and a failing
    // fstatat marks the item skipped. Other types, such as DT_REG or DT_FIFO, stay File.
    switch (entry->d_type) {
      case DT_DIR: item.type = browse::EntryType::Directory; break;
      case DT_LNK: item.type = browse::EntryType::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st{};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          item.skipped = true;  // vanished meanwhile
          break;
        }
        item.type = type_of_mode(st.st_mode);
        break;
      }
      default: break;
    }
    std::string_view text(name);
    item.length = static_cast<std::uint32_t>(text.size());
    frame.names.append(text);
    frame.names.push_back('\0');  // so that openat can take the name in place
    frame.items.push_back(item);
  }
  const std::string_view names(frame.names);
  // Comparing string_views orders names bytewise, so "B" sorts before "a".
  std::sort(frame.items.begin(), frame.items.end(), [names](const Item& a, const Item& b) {
    return names.substr(a.offset, a.length) < names.substr(b.offset, b.length);
  });
  return true;
}

}  // namespace

bool is_pruned_name(std::string_view name) {
  return std::find(kPrunedNames.begin(), kPrunedNames.end(), name) != kPrunedNames.end();
}

SysResult<void> walk(const std::string& root, const Options& options,
                     const std::function<Next(const Entry&)>& visit) {
  int root_fd;
  // Under a confined scope the root is opened through scope::open. Otherwise it is opened relative
  // to the current working directory.
  if (options.scope != nullptr && options.scope->confined()) {
    auto opened = scope::open(*options.scope, root, O_RDONLY | O_DIRECTORY | O_NONBLOCK, scope::Access::kRead);
    if (!opened) {
      // A root that is not a directory makes an empty walk rather than an error, as in the
      // unconfined branch.
      if (opened.error().os_code() == ENOTDIR) return {};
      return std::unexpected(opened.error());
    }
    root_fd = opened->release();
  } else {
    root_fd = open_directory_at(AT_FDCWD, root.c_str(), 0);
    if (root_fd < 0) {
      if (errno == ENOTDIR) return {};
      return std::unexpected(SysError::last());
    }
  }
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();  // "/" becomes "" and children "/name"
  ignore::IgnoreStack stack;
  ignore::prepare_stack(root, options.git, stack);

  // Frames are reused level by level, so their buffers are allocated once per depth.
  std::vector<Frame> frames(1);
  // depth indexes frames, and frames only grows, so each directory entered at a given depth reuses
  // that depth's Frame.
  std::size_t depth = 0;
  // Whatever way the walk ends (visit may throw), no directory stays open.
  struct CloseAll {
    std::vector<Frame>& frames;
    ~CloseAll() {
      for (Frame& frame : frames) frame.close();
    }
  } close_all{frames};
  // Loads the frame at the current depth, so depth must be raised first. It records path_length so
  // that children can cut path back to this directory.
  auto enter = [&](int fd) -> bool {
    Frame& frame = frames[depth];
    if (!load(frame, fd)) return false;
    frame.path_length = path.size();
    const int dir_fd = ::dirfd(frame.dir);
    for (std::string_view ignore_name : ignore::kIgnoreFileNames) {
      bool present = std::any_of(frame.items.begin(), frame.items.end(), [&](const Item& item) {
        return frame.name(item) == ignore_name;
      });
      if (!present) continue;
      // The ignore file is read relative to the open directory and given the directory's path, or
      // "/" when the buffer is empty for the filesystem root.
      stack.push(ignore::read_ignore_file(dir_fd, ignore_name.data(), path.empty() ? "/" : path));
      ++frame.ignore_lists;
    }
    return true;
  };
  auto leave = [&] {
    Frame& frame = frames[depth];
    for (int i = 0; i < frame.ignore_lists; ++i) stack.pop();
    frame.close();
  };

  // fdopendir failing inside load has already closed root_fd.
  if (!enter(root_fd)) return std::unexpected(SysError::last());
  while (true) {
    Frame& frame = frames[depth];
    // An exhausted frame is left, and at depth 0 the walk is complete.
    if (frame.next == frame.items.size()) {
      leave();
      if (depth == 0) return {};
      --depth;
      continue;
    }
    // next advances before visiting, so a frame resumes at the following item after its child
    // directory is left.
    const Item item = frame.items[frame.next++];
    if (item.skipped) continue;
    const std::string_view name = frame.name(item);
    if (!options.include_hidden && name[0] == '.') continue;
    if (options.prune_bulky && is_pruned_name(name)) continue;
    // For example, in the frame of "/r/a" (path_length 4), the path "/r/a/x" becomes "/r/a" and
    // then "/r/a/y".
    path.resize(frame.path_length);
    path += '/';
    path += name;
    const bool is_directory = item.type == browse::EntryType::Directory;
    // An ignored directory is neither visited nor entered, so nothing beneath it is seen.
    if (stack.ignored(path, name, is_directory)) continue;
    const int dir_fd = ::dirfd(frame.dir);
    // Entry holds views into path and names that are valid only during this call.
    if (visit(Entry{path, name, item.type, dir_fd}) == Next::Stop) {
      // Stop closes every open frame and pops its ignore lists, then returns success.
      while (true) {
        leave();
        if (depth == 0) return {};
        --depth;
      }
    }
    // At depth kMaxDepth - 1 a directory is visited but not entered, so at most kMaxDepth frames
    // are ever open.
    if (!is_directory || depth + 1 >= kMaxDepth) continue;
    // The name may have been replaced by a link since it was read: O_NOFOLLOW refuses it.
    const int child = open_directory_at(dir_fd, frame.names.data() + item.offset, O_NOFOLLOW);
    // A child that cannot be opened, including one replaced by a link, is passed over and the walk
    // goes on with the next sibling.
    if (child < 0) continue;
    ++depth;
    // emplace_back may move the frames, which is why the earlier `frame` reference must not be
    // used from here on.
    if (frames.size() <= depth) frames.emplace_back();  // `frame` is not used past this point
    // If the listing fails, load has already closed child, and the parent frame continues.
    if (!enter(child)) --depth;
  }
}

}  // namespace computer::management::walk
