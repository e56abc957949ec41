/*
 * Exercises the path and file helpers of computer::files: checking and lexically resolving paths,
 * reading text capped at a limit with its head and tail kept, and writing whole files through
 * links, missing parents and awkward file types. Expected reads are built from kReadLimit,
 * kReadHeadTail and kOmittedMarker, so the tests follow those constants. The writing tests check
 * on disk that a replacement keeps mode bits and owner, lands at the end of a link chain and
 * leaves no temporary names. They also check that a file with a second hard link, or whose
 * directory refuses new names, is written in place. The last test compares chunked reading with
 * whole_text_read, a one-pass reference defined here.
 */
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "support/test_support.h"
#include "support/unprivileged.h"
#include "text_chunks.h"
#include "tools/error.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::files {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Both expected messages are matched by exact text inside the EINVAL tool error, so rewording them
// in files breaks these cases.
constexpr std::string_view kBadPath = "path must be nonempty and contain no NUL";
constexpr std::string_view kRelative = "working directory must be absolute";

TEST(Files, ValidateLocalPath) {
  struct Case {
    std::string path;
    bool require_absolute;
    std::string_view error;  // empty when the path is accepted
  };
  // An empty path fails as a bad path even when absoluteness is required, so the emptiness and NUL
  // check comes first; the explicit lengths keep an embedded or final NUL in the string.
  const Case cases[] = {
      {"", false, kBadPath},
      {"", true, kBadPath},
      {std::string("a\0b", 3), false, kBadPath},
      {std::string("/a\0", 3), true, kBadPath},
      {"relative", true, kRelative},
      {"./x", true, kRelative},
      {"relative", false, ""},
      {"/absolute", true, ""},
      {"\xFF\xFE", false, ""},  // invalid UTF-8 is not an error of its own
  };
  for (const Case& c : cases) {
    auto result = validate_local_path(c.path, c.require_absolute);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.path;
      continue;
    }
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    // Both the error kind and its conversion into the tool error callers see are checked.
    EXPECT_EQ(tools::ToolError::from(result.error()),
              tools::ToolError::make("EINVAL", std::string(c.error)));
  }
}

TEST(Files, ResolveIsLexical) {
  struct Case {
    std::string_view working_directory;
    std::string_view path;
    std::string_view resolved;
  };
  // Resolution only joins and folds names: ".." removes the last name when one exists, as "/w"
  // plus ".." gives "/", but is kept when none is left, so "/" plus ".." gives "/.."; a relative
  // directory folded to nothing becomes ".".
  const Case cases[] = {
      {"/w", "a/./b/../c", "/w/a/c"},
      {"/w", "/x/../..", "/.."},
      {"d", "..", "."},
      {"/w", "/abs/file", "/abs/file"},
      {"/w/", "x", "/w/x"},
      {"/w", "a//b/", "/w/a/b"},
      {"/w", "..", "/"},
      {"/", "..", "/.."},
      {"/w", ".", "/w"},
      {"/w/link", "../f", "/w/f"},  // a link is never looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.working_directory, c.path), c.resolved)
        << c.working_directory << " + " << c.path;
  }
}

TEST(Files, ReadFileReturnsTextUpToTheLimitWhole) {
  TempDir dir;
  // Exactly kReadLimit bytes is the largest text returned whole, and a relative name is looked up
  // in the directory passed second.
  const std::string text(kReadLimit, 'x');
  test_support::write_file(dir / "f", text);
  auto read = read_file("f", dir.path());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->truncated);
  EXPECT_EQ(read->text, text);
}

TEST(Files, ReadFileKeepsHeadAndTailOfLongerText) {
  TempDir dir;
  const std::string head(kReadHeadTail, 'h');
  const std::string tail(kReadHeadTail, 't');
  // One byte over the limit is the smallest size that is cut; with ASCII only, the cuts fall
  // exactly kReadHeadTail bytes from each end.
  const std::string middle(kReadLimit + 1 - 2 * kReadHeadTail, 'm');
  test_support::write_file(dir / "f", head + middle + tail);

  auto read = read_file(dir / "f", "/unused");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  // Head, marker and tail together come to exactly kReadLimit bytes, which holds only if the
  // marker is kReadLimit minus twice kReadHeadTail bytes long.
  EXPECT_EQ(read->text.size(), kReadLimit);
  EXPECT_EQ(read->text, head + std::string(kOmittedMarker) + tail);
}

TEST(Files, ReadFileCountsDecodedBytes) {
  // 262,142 bytes plus one invalid byte decode to 262,145 bytes: too long.
  TempDir dir;
  // On disk the file is under the limit; it only goes over once the invalid byte becomes three
  // bytes, so the limit applies to decoded text.
  test_support::write_file(dir / "f", std::string(kReadLimit - 2, 'a') + "\xFF");
  auto read = read_file(dir / "f", "/");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  // Everything before the replacement is ASCII, so the tail needs no adjustment: kReadHeadTail
  // minus 3 letters, then the three replacement bytes.
  EXPECT_TRUE(read->text.ends_with(std::string(kReadHeadTail - 3, 'a') + "\xEF\xBF\xBD"));
}

TEST(Files, ReadFileNeverSplitsACharacter) {
  const std::string wide = "\xE4\xB8\xAD";  // three bytes
  const std::size_t size = 300'000;
  // One character straddles the head's end, another the tail's start.
  std::string text(kReadHeadTail - 1, 'a');
  // This character takes bytes kReadHeadTail-1 through kReadHeadTail+1, so a head cut at
  // kReadHeadTail would fall inside it.
  text += wide;
  std::size_t tail_start = size - kReadHeadTail;
  // The padding puts the second character at tail_start-1 through tail_start+1, across the plain
  // tail start.
  text += std::string(tail_start - 1 - text.size(), 'm');
  text += wide;
  text += std::string(size - text.size(), 'z');
  ASSERT_EQ(text.size(), size);

  TempDir dir;
  test_support::write_file(dir / "f", text);
  auto read = read_file(dir / "f", "/");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  // The head moves back to kReadHeadTail-1, dropping the first character whole, and the tail moves
  // forward to tail_start+2, leaving kReadHeadTail-2 letters; the result is shorter than the limit
  // rather than split.
  EXPECT_EQ(read->text, std::string(kReadHeadTail - 1, 'a') + std::string(kOmittedMarker) +
                            std::string(kReadHeadTail - 2, 'z'));
  EXPECT_TRUE(utf8::is_valid(read->text));
}

TEST(Files, ReadFileFollowsLinksAndReportsSystemErrors) {
  TempDir dir;
  test_support::write_file(dir / "f", "text");
  fs::create_symlink("f", dir / "link");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto read = read_file("link", dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "text");

  struct Case {
    const char* name;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"missing", ErrorKind::NotFound},
      {"sub", ErrorKind::IsADirectory},
      {"fifo", ErrorKind::InvalidInput},  // refused at once rather than waiting for a writer
  };
  for (const Case& c : cases) {
    auto failed = read_file(c.name, dir.path());
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind(), c.kind) << c.name << ": " << failed.error().message();
  }
}

TEST(Files, WriteFileCreatesMissingParents) {
  TempDir dir;
  ASSERT_TRUE(write_file_creating_parents(dir / "one/two/f", "data"));
  EXPECT_TRUE(fs::is_directory(dir / "one/two"));
  EXPECT_EQ(test_support::read_file(dir / "one/two/f"), "data");
}

TEST(Files, WriteFileTruncatesAndFollowsLinks) {
  TempDir dir;
  test_support::write_file(dir / "f", "much longer text");
  fs::create_symlink("f", dir / "link");
  ASSERT_TRUE(write_file_creating_parents(dir / "link", "short"));
  EXPECT_EQ(test_support::read_file(dir / "f"), "short");
  // The target is shortened to the new content, and the link stays a link instead of being
  // replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(Files, WriteFileReportsWhatItCannotFix) {
  TempDir dir;
  test_support::write_file(dir / "file", "keep");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    ErrorKind kind;
  };
  // A regular file where a parent should be is reported as NotADirectory at any depth, never
  // created around.
  const Case cases[] = {
      {"file/f", ErrorKind::NotADirectory},         // parent is a file: not a missing directory
      {"file/deeper/f", ErrorKind::NotADirectory},
      {"sub", ErrorKind::IsADirectory},
      {"fifo", ErrorKind::Other},  // no reader: ENXIO at once instead of blocking
  };
  for (const Case& c : cases) {
    auto result = write_file_creating_parents(dir / c.name, "x");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
  }
  EXPECT_EQ(test_support::read_file(dir / "file"), "keep");
}

// ---- replacing files ------------------------------------------------------------

struct stat status_of(const std::string& path) {
  struct stat st{};
  // lstat describes a link itself, not its target; a failure is reported but the zeroed struct is
  // still returned.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in a directory, so that a leftover temporary shows.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  // Sorted, so the result compares against a fixed list whatever order the directory yields.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, ReplacementKeepsPermissionBitsAndANewFileFollowsTheUmask) {
  TempDir dir;
  // 02750 carries the set-group-ID bit, so more than the rwx bits must survive.
  for (mode_t mode : {0640, 0600, 0755, 0604, 02750}) {
    std::string path = dir / ("old" + std::to_string(mode));
    test_support::write_file(path, "old content");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ino_t before = status_of(path).st_ino;
    ASSERT_TRUE(write_whole_file(path, "new"));
    EXPECT_EQ(test_support::read_file(path), "new");
    struct stat after = status_of(path);
    EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
    // A changed inode shows the content went into a new file renamed over the old one.
    EXPECT_NE(after.st_ino, before) << "replaced by a new file, not rewritten";
  }
  for (mode_t mask : {022, 027, 077, 0}) {
    std::string path = dir / ("new" + std::to_string(mask));
    // The umask is process-wide, so it is restored before any assertion can end the test.
    mode_t saved = ::umask(mask);
    auto written = write_whole_file(path, "fresh");
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message();
    // A new file gets 0666 minus the mask: 022 gives 0644, 077 gives 0600, and 0 leaves 0666.
    EXPECT_EQ(status_of(path).st_mode & 07777, 0666 & ~mask) << std::oct << mask;
  }
}

TEST(Files, ReplacementKeepsTheOwnerWhenRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  test_support::write_file(dir / "f", "old");
  // Only root may give a file to another user and group, hence the skip above.
  ASSERT_EQ(::chown((dir / "f").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_file_creating_parents(dir / "f", "new"));
  struct stat after = status_of(dir / "f");
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
}

TEST(Files, WritingThroughSymbolicLinksReplacesTheFileTheyEndAt) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  test_support::write_file(dir / "real/f", "old");
  // A chain of a relative link with "..", an absolute one and a plain one.
  fs::create_symlink("../real/f", dir / "links/rel");
  // "links/rel" is read relative to its own directory, so "../real/f" reaches "real/f"; entry
  // leads to abs, abs to links/rel.
  fs::create_symlink(dir / "links/rel", dir / "abs");
  fs::create_symlink("abs", dir / "entry");
  // Links to files that do not exist yet, as an open with O_CREAT would follow them.
  fs::create_symlink("../real/created", dir / "links/dangling");
  fs::create_symlink("links/dangling", dir / "to-dangling");

  struct Case {
    std::string written;
    std::string lands_in;
  };
  const Case cases[] = {
      {"entry", "real/f"},
      {"links/rel", "real/f"},
      {"to-dangling", "real/created"},
  };
  for (const Case& c : cases) {
    std::string content = "through " + c.written;
    ASSERT_TRUE(write_file_creating_parents(dir / c.written, content)) << c.written;
    EXPECT_EQ(test_support::read_file(dir / c.lands_in), content) << c.written;
    EXPECT_TRUE(S_ISREG(status_of(dir / c.lands_in).st_mode)) << c.written;
  }
  // Every name written is still a link afterwards: the replacement went to the final target.
  for (const char* link : {"entry", "abs", "links/rel", "links/dangling", "to-dangling"}) {
    EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
  }
  // Only the expected names remain, so no temporary was left beside either target.
  EXPECT_EQ(names_in(dir / "real"), (std::vector<std::string>{"created", "f"}));
  EXPECT_EQ(names_in(dir / "links"), (std::vector<std::string>{"dangling", "rel"}));

  // Two links naming each other never reach a file; the write must fail with the system's ELOOP.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  auto looped = write_file_creating_parents(dir / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().os_code(), ELOOP);
}

TEST(Files, AHardLinkedFileIsWrittenInPlace) {
  TempDir dir;
  test_support::write_file(dir / "one", "old content, longer than the new");
  ASSERT_EQ(::link((dir / "one").c_str(), (dir / "two").c_str()), 0);
  ino_t inode = status_of(dir / "one").st_ino;
  ASSERT_TRUE(write_whole_file(dir / "two", "new"));
  EXPECT_EQ(test_support::read_file(dir / "one"), "new");
  EXPECT_EQ(test_support::read_file(dir / "two"), "new");
  // Same inode and two links: with a second name the file is rewritten in place, so both names see
  // the new content.
  EXPECT_EQ(status_of(dir / "one").st_ino, inode);
  EXPECT_EQ(status_of(dir / "one").st_nlink, 2u);
}

TEST(Files, AFileInADirectoryThatRefusesNewNamesIsStillWritable) {
  // The directory lets nobody in but not add a name: no temporary can be
  // made beside the file, which nobody may write.
  TempDir dir;
  test_support::write_file(dir / "open", "old");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0666), 0);
  const std::string path = dir / "open";
  const std::string refused = dir / "new";
  EXPECT_TRUE(test_support::holds_without_root([&] {
    auto created = write_whole_file(refused, "x");
    // Both must hold: the existing file is written in place, and a new name in the same directory
    // is refused with PermissionDenied.
    return write_whole_file(path, "written in place") && !created &&
           created.error().kind() == ErrorKind::PermissionDenied;
  }));
  EXPECT_EQ(test_support::read_file(path), "written in place");
}

// ---- reading text in chunks --------------------------------------------------

// read_file as it was done on the whole text at once.
TextRead whole_text_read(std::string_view bytes) {
  std::string text = utf8::decode_lossy(bytes);
  // Size is judged after decoding, as read_file does.
  if (text.size() <= kReadLimit) return TextRead{text, false};
  std::string_view view = text;
  // floor moves a cut inside a character back to its start and ceil moves it forward past the
  // character, so neither piece splits one.
  std::size_t head_end = utf8::floor_char_boundary(view, kReadHeadTail);
  std::size_t tail_start = utf8::ceil_char_boundary(view, view.size() - kReadHeadTail);
  return TextRead{std::string(view.substr(0, head_end)) + std::string(kOmittedMarker) +
                      std::string(view.substr(tail_start)),
                  true};
}

TEST(Files, ReadingInChunksGivesWhatTheWholeTextGives) {
  // Characters of every length, invalid bytes and cut sequences around the
  // head's end, the tail's start and the limit.
  const std::string pieces[] = {"a", "\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                "\xFF", "\xE4\xB8", "\xF0\x9F", "\x80"};
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(20261213);
  TempDir dir;
  // The sizes straddle the limit by a few bytes, so multi-byte pieces and invalid bytes land
  // across the limit, the head's end and the tail's start.
  const std::size_t sizes[] = {kReadLimit - 3, kReadLimit - 1, kReadLimit, kReadLimit + 1,
                               kReadLimit + 2, kReadLimit + 5, 2 * kReadHeadTail + 7, 400'000};
  int round = 0;
  for (std::size_t size : sizes) {
    for (int variant = 0; variant < 4; ++variant, ++round) {
      std::string bytes;
      while (bytes.size() < size) bytes += pieces[random() % std::size(pieces)];
      // Resizing may cut the last piece, leaving an incomplete sequence at the end of the file.
      bytes.resize(size);
      std::string path = dir / ("f" + std::to_string(round));
      test_support::write_file(path, bytes);
      TextRead expected = whole_text_read(bytes);
      // Chunks of 2 to 7 bytes split nearly every multi-byte sequence; chunks just over 4096 and
      // kTextChunk cover ordinary reads.
      for (std::size_t chunk : {std::size_t{2} + random() % 6, std::size_t{4096} + random() % 100, kTextChunk}) {
        // Each chunk size opens the file afresh, so every read starts from its first byte.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        auto read = read_text(fd.get(), chunk);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->truncated, expected.truncated) << size << " / " << chunk;
        // EXPECT_TRUE over == prints only size and chunk on failure, not two texts of hundreds of
        // thousands of bytes.
        EXPECT_TRUE(read->text == expected.text) << "size " << size << ", chunk " << chunk;
      }
    }
  }
}

}  // namespace
}  // namespace computer::files
