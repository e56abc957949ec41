/*
 * Tests CommandOutput, which keeps a command's output in a private log file under an absolute
 * directory, with a byte quota and a preview size. Create or resume checks the options; append
 * writes a chunk whole or refuses it, and a refusal for quota latches. Collect returns text from a
 * byte cursor with a next cursor: while the output is open it holds back a trailing character that
 * more bytes could still complete, after close it shows such bytes as replacements, and beyond the
 * preview size it returns the head and jumps to the end. Resume reattaches to a closed file only
 * if it still matches the recorded size and kind.
 */
#include "tools/command_output.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/random.h"

namespace computer::tools::command_output {
namespace {

using test_support::TempDir;

// The bytes that collect puts in place of undecodable input, as the cases below expect.
const std::string kReplacement = "\xEF\xBF\xBD";

// A 1 MiB quota and 64 KiB preview by default, large enough that only tests passing smaller values
// meet either limit.
OutputOptions options_for(const TempDir& dir, std::int64_t max_bytes = 1 << 20, std::int64_t preview_bytes = 65536) {
  return OutputOptions{dir.path(), max_bytes, preview_bytes};
}

// Records a non-fatal failure and yields nullptr, so each caller follows with ASSERT_TRUE on the
// pointer.
std::unique_ptr<CommandOutput> make_output(const OutputOptions& options) {
  auto created = CommandOutput::create(options);
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
  return created ? std::move(*created) : nullptr;
}

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// Every case goes through both create and resume; resume gets an existing empty file recorded at
// size 0, so only the option checks can make it fail.
TEST(CommandOutput, OptionsAreCheckedByCreateAndResume) {
  TempDir dir;
  struct Case {
    OutputOptions options;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {{"relative/dir", 10, 10}, kDirectoryNotAbsolute},
      {{"", 10, 10}, kDirectoryNotAbsolute},
      {{dir.path(), -1, 10}, kNegativeLimit},
      {{dir.path(), 10, -1}, kNegativeLimit},
      {{dir.path(), 0, 0}, ""},
  };
  test_support::write_file(dir / "existing.log", "");
  for (const Case& c : cases) {
    auto created = CommandOutput::create(c.options);
    auto resumed = CommandOutput::resume(c.options, dir / "existing.log", 0);
    if (c.message.empty()) {
      EXPECT_TRUE(created.has_value()) << c.options.directory;
      EXPECT_TRUE(resumed.has_value()) << c.options.directory;
      continue;
    }
    // A side that succeeded contributes nullptr, which the ASSERT_NE turns into a failure for an
    // option that should have been refused.
    for (const auto* error : {created ? nullptr : &created.error(), resumed ? nullptr : &resumed.error()}) {
      ASSERT_NE(error, nullptr) << c.options.directory;
      EXPECT_EQ(*error, ToolError::failed(std::string(c.message)));
    }
  }
}

TEST(CommandOutput, CreateMakesAPrivateEmptyFileWithAFreshName) {
  TempDir dir;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    auto output = make_output(options_for(dir));
    ASSERT_TRUE(output);
    // A distinct line in each file lets the directory scan below prove that no create opened, and
    // so truncated, an earlier file.
    ASSERT_EQ(output->append("mine " + std::to_string(i)), true);
    const std::string name = std::filesystem::path(output->path()).filename();
    ASSERT_TRUE(name.starts_with("command-") && name.ends_with(".log")) << name;
    // "command-" is 8 characters, so the 36 characters after it are the part between prefix and
    // ".log".
    EXPECT_TRUE(random::is_uuid_v4(name.substr(8, 36))) << name;
    EXPECT_EQ(std::filesystem::path(output->path()).parent_path(), dir.path());
    struct stat status{};
    ASSERT_EQ(::stat(output->path().c_str(), &status), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly
    // owner read and write.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    paths.insert(output->path());
  }
  EXPECT_EQ(paths.size(), 20u);
  // No create reused (and so truncated) an earlier file.
  int i = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string text = test_support::read_file(entry.path());
    EXPECT_TRUE(text.starts_with("mine ")) << entry.path();
    ++i;
  }
  EXPECT_EQ(i, 20);

  // A directory that does not exist reaches create as an OS error rather than an option error.
  auto missing = CommandOutput::create(OutputOptions{dir / "missing", 10, 10});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "ENOENT");
}

TEST(CommandOutput, AChunkThatDoesNotFitIsDroppedWholeAndTheQuotaLatches) {
  struct Step {
    std::string chunk;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string file;
  };
  // With a quota of 10, "abcd" then "efghij" fill it exactly, and "k" would make 11, so it is
  // refused; after that even an empty chunk is refused, while an empty chunk before any refusal is
  // accepted. Every case ends on a refusal, so quota_exceeded is expected true each time.
  const Case cases[] = {
      {"exact fill, then refused", {{"abcd", true}, {"efghij", true}, {"k", false}, {"", false}}, "abcdefghij"},
      {"overflow latches although a smaller chunk would fit",
       {{"abcd", true}, {"efghijk", false}, {"e", false}},
       "abcd"},
      {"empty chunks fit a full file", {{"abcdefghij", true}, {"", true}, {"x", false}}, "abcdefghij"},
      {"one chunk larger than the quota", {{"abcdefghijk", false}, {"a", false}}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto output = make_output(options_for(dir, 10));
    ASSERT_TRUE(output);
    for (const Step& step : c.steps) {
      auto appended = output->append(step.chunk);
      ASSERT_TRUE(appended.has_value()) << c.name;
      EXPECT_EQ(*appended, step.accepted) << c.name << ": " << step.chunk;
    }
    EXPECT_EQ(test_support::read_file(output->path()), c.file) << c.name;
    EXPECT_EQ(output->total(), c.file.size()) << c.name;
    EXPECT_EQ(output->quota_exceeded(), !c.steps.back().accepted) << c.name;
  }
}

TEST(CommandOutput, AppendAfterCloseFailsAndCloseIsIdempotent) {
  TempDir dir;
  auto output = make_output(options_for(dir));
  ASSERT_TRUE(output);
  ASSERT_EQ(output->append("done"), true);
  // The second close must be harmless; the closed output still answers collect from its file.
  output->close();
  output->close();
  EXPECT_TRUE(output->closed());
  auto appended = output->append("more");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), ToolError::failed(std::string(kClosed)));
  auto preview = output->collect(0);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->text, "done");
  EXPECT_EQ(test_support::read_file(output->path()), "done");
}

// Slices of what was written so far, while the command runs and after it ended.
TEST(CommandOutput, CollectCutsOnlyACharacterThatMoreBytesCouldComplete) {
  struct Case {
    const char* name;
    std::string written;
    bool closed;
    std::uint64_t cursor;
    std::string text;
    std::uint64_t next;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::string smile = "\xF0\x9F\x98\x80";
  // While running, a trailing prefix of a valid sequence is held back and next stops before it;
  // bytes that no continuation could make valid each become one replacement. A cursor of 2 in "a"
  // plus the euro sign lands on its second byte, so its two continuation bytes become two
  // replacements and next is 4.
  const Case cases[] = {
      {"cursor at the end", "abc", false, 3, "", 3},
      {"ascii while running", "abc", false, 1, "bc", 3},
      {"two of three bytes while running", "ab\xE2\x82", false, 0, "ab", 2},
      {"one of two bytes while running", "ab\xC3", false, 0, "ab", 2},
      {"three of four bytes while running", "a\xF0\x9F\x98", false, 0, "a", 1},
      {"only a partial character while running", "\xF0\x9F", false, 0, "", 0},
      {"complete characters while running", "a" + euro + smile, false, 0, "a" + euro + smile, 8},
      {"cursor inside a character", "a" + euro, false, 2, kReplacement + kReplacement, 4},
      {"two of three bytes after the end", "ab\xE2\x82", true, 0, "ab" + kReplacement, 4},
      {"trailing invalid byte after the end", "ab\xFF", true, 0, "ab" + kReplacement, 3},
      {"start byte with a byte it does not allow", "ab\xE0\x80", false, 0, "ab" + kReplacement + kReplacement, 4},
      {"surrogate start while running", "ab\xED\xA0", false, 0, "ab" + kReplacement + kReplacement, 4},
      {"F4 beyond U+10FFFF while running", "ab\xF4\x90", false, 0, "ab" + kReplacement + kReplacement, 4},
      {"lone continuation bytes while running", "\x80\x80", false, 0, kReplacement + kReplacement, 2},
      {"byte that never starts a sequence", "ab\xC0", false, 0, "ab" + kReplacement, 3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto output = make_output(options_for(dir));
    ASSERT_TRUE(output);
    ASSERT_EQ(output->append(c.written), true);
    if (c.closed) output->close();
    auto preview = output->collect(c.cursor);
    ASSERT_TRUE(preview) << c.name << ": " << preview.error().message;
    EXPECT_EQ(preview->text, c.text) << c.name;
    EXPECT_EQ(preview->next, c.next) << c.name;
    EXPECT_FALSE(preview->truncated) << c.name;
  }
}

TEST(CommandOutput, ACharacterLeftAtTheEndIsReadWholeOnceItsRestArrives) {
  TempDir dir;
  auto output = make_output(options_for(dir));
  ASSERT_TRUE(output);
  // "price: " is 7 bytes, so the first collect stops at 7 and the second starts on the held byte
  // and reads the character whole.
  ASSERT_EQ(output->append("price: \xE2\x82"), true);
  auto first = output->collect(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "price: ");
  ASSERT_EQ(output->append("\xAC!"), true);
  auto second = output->collect(first->next);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "\xE2\x82\xAC!");
  EXPECT_EQ(second->next, output->total());
}

TEST(CommandOutput, MoreThanOnePreviewPendingReturnsTheHeadAndJumpsToTheEnd) {
  struct Case {
    const char* name;
    std::string tail_at_boundary;  // bytes starting at offset 65534
    std::size_t text_bytes;
    bool closed;
  };
  // With a 65536-byte preview, a three-byte character starting at 65534 would end at 65537, so the
  // text stops at 65534 even after close; plain ASCII fills all 65536. Next always jumps to the
  // 102400-byte end.
  const Case cases[] = {
      {"ascii", "xx", 65536, false},
      {"three-byte character across the boundary", "\xE2\x82\xAC", 65534, false},
      {"cut even after the command ended", "\xE2\x82\xAC", 65534, true},
      {"four-byte character across the boundary", "\xF0\x9F\x98\x80", 65534, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto output = make_output(options_for(dir));
    ASSERT_TRUE(output);
    std::string head(65534, 'h');
    // Sized so the whole append is exactly 100 KiB whatever the tail's length.
    const std::string rest(100 * 1024 - head.size() - c.tail_at_boundary.size(), 't');
    ASSERT_EQ(output->append(head + c.tail_at_boundary + rest), true);
    if (c.closed) output->close();
    auto preview = output->collect(0);
    ASSERT_TRUE(preview) << c.name;
    EXPECT_TRUE(preview->truncated) << c.name;
    EXPECT_EQ(preview->next, 100u * 1024) << c.name;
    EXPECT_EQ(preview->text.size(), c.text_bytes) << c.name;
    EXPECT_TRUE(preview->text.starts_with(head)) << c.name;
  }
}

TEST(CommandOutput, ACursorBeyondTheWrittenBytesIsRefused) {
  TempDir dir;
  auto output = make_output(options_for(dir));
  ASSERT_TRUE(output);
  ASSERT_EQ(output->append("abc"), true);
  // Cursor 4 is past the 3 written bytes; a cursor equal to the total is accepted and yields empty
  // text.
  auto preview = output->collect(4);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), ToolError::failed(std::string(kInvalidCursor)));
}

TEST(CommandOutput, ResumeReattachesToTheFileOfAFinishedCommand) {
  TempDir dir;
  std::string path;
  {
    auto output = make_output(options_for(dir, 1 << 20, 4));
    ASSERT_TRUE(output);
    // "hello " is 6 bytes plus 2 of a three-byte character, so the recorded size passed to resume
    // must be 8.
    ASSERT_EQ(output->append("hello \xE2\x82"), true);
    output->close();
    path = output->path();
  }
  auto resumed = CommandOutput::resume(options_for(dir, 1 << 20, 4), path, 8);
  ASSERT_TRUE(resumed) << resumed.error().message;
  auto& output = **resumed;
  EXPECT_TRUE(output.closed());
  EXPECT_EQ(output.total(), 8u);
  auto first = output.collect(0);
  ASSERT_TRUE(first);
  // The 4-byte preview cuts the 8 bytes to "hell" and marks the result truncated.
  EXPECT_EQ(first->text, "hell");
  EXPECT_TRUE(first->truncated);
  // The two leftover bytes are a valid but unfinished prefix, and after close they become a single
  // replacement, as in the earlier after-the-end case.
  auto last = output.collect(6);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, kReplacement);  // finished: the broken end is shown, not held back
  EXPECT_EQ(last->next, 8u);
  auto appended = output.append("x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, kClosed);

  // The file shrinks after the output was resumed.
  ASSERT_EQ(::truncate(path.c_str(), 3), 0);
  // Once the file is shorter than the total the output holds, collect fails instead of returning
  // fewer bytes.
  auto shortened = output.collect(0);
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error(), ToolError::failed(std::string(kChangedDuringRead)));
}

TEST(CommandOutput, ResumeRefusesAFileThatIsNotAsRecorded) {
  TempDir dir;
  test_support::write_file(dir / "command-a.log", "12345");
  test_support::write_file(dir / "other.log", "12345");
  ASSERT_EQ(::symlink((dir / "other.log").c_str(), (dir / "command-link.log").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "command-dir.log").c_str(), 0700), 0);
  const ToolError changed = ToolError::failed(std::string(kCompletedOutputChanged));
  struct Case {
    std::string name;
    std::uint64_t recorded;
    std::string code;  // of the error
    std::string message;
  };
  // The file holds 5 bytes, so recorded sizes 4 and 6 are refused; a link is refused even with the
  // matching size, and so is a directory; a missing file gives the OS error instead.
  const Case cases[] = {
      {"command-a.log", 4, changed.code, changed.message},
      {"command-a.log", 6, changed.code, changed.message},
      {"command-link.log", 5, changed.code, changed.message},
      {"command-dir.log", 0, changed.code, changed.message},
      {"command-gone.log", 0, "ENOENT", ""},
  };
  for (const Case& c : cases) {
    auto resumed = CommandOutput::resume(options_for(dir), dir / c.name, c.recorded);
    ASSERT_FALSE(resumed) << c.name;
    EXPECT_EQ(resumed.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(resumed.error().message, c.message) << c.name;
    }
  }
}

TEST(CommandOutput, AClosedOutputDoesNotReadALinkPutInPlaceOfItsFile) {
  TempDir dir;
  test_support::write_file(dir / "secret", "secret contents");
  auto output = make_output(options_for(dir));
  ASSERT_TRUE(output);
  ASSERT_EQ(output->append("visible"), true);
  output->close();
  ASSERT_EQ(::unlink(output->path().c_str()), 0);
  // The path now names a link to another file with different contents.
  ASSERT_EQ(::symlink((dir / "secret").c_str(), output->path().c_str()), 0);
  auto preview = output->collect(0);
  ASSERT_FALSE(preview);
  // Collect fails rather than following the link, so the secret's contents never reach the
  // preview.
  EXPECT_EQ(preview.error().message, kChangedDuringRead);
}

// Restores the file size limit (and the signal it raises) on every way out.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the test
  // process; the destructor puts back both limit and handler.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_;
};

TEST(CommandOutput, AFailedWriteLeavesNoPartOfItsChunkInTheFile) {
  TempDir dir;
  auto output = make_output(options_for(dir));
  ASSERT_TRUE(output);
  // The file holds 1000 bytes before the limit is lowered.
  ASSERT_EQ(output->append(std::string(1000, 'a')), true);
  {
    // The disk takes 100 more bytes of the next chunk, then refuses.
    FileSizeLimit limit(1100);
    // With the limit at 1100, only 100 of the 4096 bytes can land before the write fails.
    auto appended = output->append(std::string(4096, 'b'));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, "EFBIG");
  }
  // The 100 bytes that did land are gone again, so file and total still agree at 1000.
  EXPECT_EQ(file_size(output->path()), 1000u);
  EXPECT_EQ(output->total(), 1000u);
  ASSERT_EQ(output->append("tail"), true);
  output->close();
  EXPECT_EQ(test_support::read_file(output->path()), std::string(1000, 'a') + "tail");
  // The size a finished record would hold still matches the file.
  EXPECT_TRUE(CommandOutput::resume(options_for(dir), output->path(), 1004));
}

TEST(CommandOutput, ConcurrentAppendsLandWholeWhileCollectsReadAlong) {
  constexpr std::size_t kChunk = 65536;
  constexpr int kChunksPerWriter = 64;
  TempDir dir;
  // The quota is exactly what both writers produce together, so no append is refused, and the
  // preview equals one chunk.
  auto output = make_output(options_for(dir, 2 * kChunksPerWriter * kChunk, kChunk));
  ASSERT_TRUE(output);
  // Each chunk is filled with one letter per writer and starts with its index.
  auto chunk = [&](char letter, int index) {
    std::string bytes(kChunk, letter);
    std::string label = std::to_string(index) + ":";
    std::memcpy(bytes.data(), label.data(), label.size());
    return bytes;
  };
  std::atomic<int> failures{0};
  auto writer = [&](char letter) {
    for (int i = 0; i < kChunksPerWriter; ++i) {
      auto appended = output->append(chunk(letter, i));
      if (!appended || !*appended) ++failures;
    }
  };
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    std::uint64_t cursor = 0;
    while (writing.load()) {
      auto preview = output->collect(cursor);
      // Each collect may only move the cursor forward and never past the total read just after it.
      if (!preview || preview->next < cursor || preview->next > output->total()) ++failures;
      if (preview) cursor = preview->next;
    }
  });
  std::thread out_writer(writer, 'o');
  std::thread err_writer(writer, 'e');
  out_writer.join();
  err_writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);

  const std::string file = test_support::read_file(output->path());
  ASSERT_EQ(file.size(), 2 * kChunksPerWriter * kChunk);
  EXPECT_EQ(output->total(), file.size());
  std::map<char, int> next_index{{'o', 0}, {'e', 0}};
  for (std::size_t at = 0; at < file.size(); at += kChunk) {
    // The label sits at the start of a chunk, so its last byte is always the writer's letter; each
    // chunk must then match that writer's next index, proving chunks are unbroken and in order per
    // writer.
    const char letter = file[at + kChunk - 1];
    ASSERT_TRUE(next_index.contains(letter)) << at;
    ASSERT_EQ(file.substr(at, kChunk), chunk(letter, next_index[letter])) << "chunk at " << at;
    ++next_index[letter];
  }
}

}  // namespace
}  // namespace computer::tools::command_output
