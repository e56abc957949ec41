#include "tools/read_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "support/forked_child.h"
#include "support/test_support.h"
#include "tools/file_tools.h"
#include "unique_fd.h"
#include "utf8.h"

namespace computer::tools {

void PrintTo(const ToolResult<std::string>& result, std::ostream* out) {
  if (result) {
    *out << "text (" << result->size() << " bytes) \"" << result->substr(0, 200) << "\"";
  } else {
    *out << "error " << result.error().code << " \"" << result.error().message << "\"";
  }
}

namespace {

using Result = ToolResult<std::string>;

// ---- the reference: the window computed on the whole text ---------------------

constexpr std::string_view kCutMarker = "...（单行超过 2000 字符，已截断）";

std::string notice(std::size_t bytes, std::size_t lines, std::uint64_t next) {
  return "\n（内容被截断，文件共 " + std::to_string(bytes) + " 字节、" + std::to_string(lines) +
         " 行；用 offset=" + std::to_string(next) + " 继续）";
}

Result out_of_range(std::uint64_t offset, std::size_t lines) {
  return std::unexpected(ToolError::failed("offset " + std::to_string(offset) +
                                           " is out of range: the file has " +
                                           std::to_string(lines) + " lines"));
}

Result reference(std::string_view bytes, std::uint64_t offset, std::optional<std::uint64_t> limit) {
  if (offset == 0) return std::unexpected(ToolError::failed("offset must be an integer >= 1"));
  const std::string text = utf8::decode_lossy(bytes);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  const std::size_t total = lines.size();
  if (offset == 1 && !limit && text.size() <= FileTools::kMaxReadBytes &&
      total <= FileTools::kMaxReadLines) {
    return text;
  }
  if (total == 0) return offset == 1 ? Result(std::string()) : out_of_range(offset, 0);
  if (total < offset) return out_of_range(offset, total);

  std::size_t max_lines = FileTools::kMaxReadLines;
  if (limit && *limit < max_lines) max_lines = static_cast<std::size_t>(*limit);
  const std::size_t notice_max = notice(text.size(), total, total).size();
  const std::size_t budget = FileTools::kMaxReadBytes - 1 - notice_max;
  std::string out;
  std::size_t taken = 0;
  std::uint64_t next = offset;
  while (taken < max_lines && next <= total) {
    std::string_view line = lines[next - 1];
    std::string piece(line);
    if (utf8::utf16_length(line) > FileTools::kMaxLineUnits) {
      piece = std::string(line.substr(0, utf8::utf16_prefix_end(line, FileTools::kMaxLineUnits))) +
              std::string(kCutMarker);
    }
    std::size_t grown = (taken > 0 ? 1 : 0) + piece.size();
    if (out.size() + grown > budget) break;
    if (taken > 0) out += '\n';
    out += piece;
    ++taken;
    ++next;
  }
  if (next > total) {
    if (text.back() == '\n') out += '\n';
  } else if (limit && taken == *limit) {
    out += '\n';
  } else {
    out += notice(text.size(), total, next);
  }
  return out;
}

// ---- the file under test -------------------------------------------------------

// One scratch file, rewritten for each input and read from its start.
class Scratch {
 public:
  Scratch() : fd_(::open((dir_ / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}

  void set(std::string_view bytes) {
    ASSERT_EQ(::ftruncate(fd_.get(), 0), 0);
    ASSERT_EQ(::pwrite(fd_.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  Result read(std::uint64_t offset, std::optional<std::uint64_t> limit, std::size_t chunk) {
    EXPECT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
    return read_window::read(fd_.get(), dir_ / "f", offset, limit, chunk);
  }

 private:
  test_support::TempDir dir_;
  UniqueFd fd_;
};

std::string describe(std::string_view bytes, std::uint64_t offset, std::optional<std::uint64_t> limit,
                     std::size_t chunk) {
  std::ostringstream out;
  out << bytes.size() << " bytes \"" << bytes.substr(0, 60) << "\", offset " << offset << ", limit "
      << (limit ? std::to_string(*limit) : "none") << ", chunk " << chunk;
  return out.str();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";
const std::string kHan = "\xE4\xB8\xAD";

// Files at the edges: the whole-file bounds, the byte budget, the line cut.
std::vector<std::string> tricky_inputs() {
  std::vector<std::string> inputs{
      "", "\n", "\n\n", "a", "a\n", "a\nb", "a\r\nb\r\n", "\r\n\r\n\r",
      "\xFF", "a\xE4\xB8", "\xE4\xB8\n\xF0\x9F\x98", "\xC0\xAF\n\xED\xA0\x80\n\xF4\x90\x80\x80",
      std::string(1'999, 'a') + kEmoji,
      std::string(1'999, 'a') + kEmoji + "b\n",
      std::string(1'998, 'a') + kEmoji + kEmoji + "\n",
      std::string(2'000, 'a') + kEmoji,
      std::string(2'000, 'a') + "\n" + std::string(2'001, 'b'),
      repeat(kHan, 2'001) + "\n" + repeat(kEmoji, 1'001) + "\nx",
      std::string(1'999, 'a') + "\xF0\x9F\x98" + "\n",  // cut sequence at the limit: one U+FFFD
      std::string(5'000, 'z') + "\xFF",
  };
  // Around 262,144 bytes and 2,000 lines.
  for (std::size_t lines : {1'999, 2'000, 2'001}) {
    for (long delta : {-1L, 0L, 1L}) {
      std::string text = repeat(std::string(130, 'x') + "\n", lines - 1);
      long rest = static_cast<long>(FileTools::kMaxReadBytes) - static_cast<long>(text.size()) + delta;
      text += std::string(static_cast<std::size_t>(std::max(rest - 1, 1L)), 'y') + "\n";
      inputs.push_back(text);
      inputs.push_back(text.substr(0, text.size() - 1));
      inputs.push_back(text.substr(0, text.size() - 3) + "\xFF\n");  // decodes two bytes longer
    }
  }
  // Windows that fill the byte budget to within a line, with long lines cut.
  inputs.push_back(repeat(std::string(199, '.') + "\n", 5'243));
  inputs.push_back(repeat(std::string(2'500, '#') + "\n", 300));
  inputs.push_back(repeat(repeat(kHan, 700) + "\n", 400));
  return inputs;
}

TEST(ReadWindow, TrickyInputsGiveWhatTheWholeTextGives) {
  Scratch file;
  const std::vector<std::optional<std::uint64_t>> limits{std::nullopt, 0, 1, 2, 199, 1'999, 2'000, 2'001};
  std::mt19937 random(7);
  for (const std::string& input : tricky_inputs()) {
    file.set(input);
    const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 2;
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{lines / 2},
                                 std::uint64_t{lines - 2}, std::uint64_t{lines - 1}, std::uint64_t{lines}}) {
      for (const auto& limit : limits) {
        // A chunk of a few bytes puts boundaries everywhere; big files take larger ones.
        std::size_t chunk = input.size() < 20'000 ? 1 + random() % 5 : 500 + random() % 3'000;
        Result expected = reference(input, offset, limit);
        EXPECT_EQ(file.read(offset, limit, chunk), expected) << describe(input, offset, limit, chunk);
      }
    }
  }
}

// Small random files of short lines, CR LF, characters of every length,
// invalid and cut sequences, and now and then a line around the 2,000-unit cut.
std::string random_input(std::mt19937& random) {
  static const std::string pieces[] = {"a", "b", " ", "\n", "\n", "\n", "\r\n", "\xC3\xA9", kHan,
                                       kEmoji, "\xFF", "\x80", "\xE4\xB8", "\xF0\x9F\x98", "\xED\xA0"};
  std::string text;
  std::size_t length = random() % 120;
  while (text.size() < length) {
    if (random() % 40 == 0) {
      // A long line: units up to just around the limit, then a character that straddles it.
      text += std::string(1'995 + random() % 6, 'L');
      text += pieces[random() % std::size(pieces)];
      text += pieces[random() % std::size(pieces)];
    }
    text += pieces[random() % std::size(pieces)];
  }
  return text;
}

TEST(ReadWindow, RandomFilesGiveWhatTheWholeTextGives) {
  Scratch file;
  std::mt19937 random(20261213);
  for (int round = 0; round < 4'000; ++round) {
    std::string input = random_input(random);
    file.set(input);
    const std::uint64_t lines = static_cast<std::uint64_t>(std::count(input.begin(), input.end(), '\n'));
    for (int query = 0; query < 3; ++query) {
      std::uint64_t offset = 1 + random() % (lines + 3);
      std::optional<std::uint64_t> limit;
      if (random() % 3 != 0) limit = random() % (lines + 3);
      std::size_t chunk = 1 + random() % 9;
      EXPECT_EQ(file.read(offset, limit, chunk), reference(input, offset, limit))
          << describe(input, offset, limit, chunk);
    }
  }
}

// ---- memory ---------------------------------------------------------------------

// VmHWM of this process, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// How much the peak resident memory of a child grows while it runs `read`
// (true when the read succeeded), in KiB; -1 when it cannot be measured, -2
// when the read failed.
long peak_growth_of(const std::function<bool()>& read) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Resets the peak to the present size, whatever the parent used before.
    long growth = -1;
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      bool reset = std::fputs("5", refs) >= 0;
      if (std::fclose(refs) == 0 && reset) {
        long before = peak_kib();
        bool succeeded = read();
        long after = peak_kib();
        growth = succeeded ? after - before : -2;
      }
    }
    ssize_t ignored = ::write(pipe_fds[1], &growth, sizeof growth);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  test_support::ForkedChild child(pid);
  long growth = -1;
  if (::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(pipe_fds[0]);
  child.reap();
  return growth;
}

TEST(ReadWindow, LargeFilesAreReadInLittleMemory) {
  constexpr off_t kSize = off_t{1} << 30;
  test_support::TempDir dir;
  {
    // One line of NUL bytes, sparse.
    UniqueFd sparse(::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(sparse.get(), kSize), 0);
    // Short lines, written for real: a quarter of the size is plenty to
    // tell a streamed read from one that holds the file.
    UniqueFd lines(::open((dir / "lines").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::string block;
    for (int k = 0; block.size() < (1u << 20) - 16; ++k) block += "line " + std::to_string(k) + "\n";
    block.resize(1u << 20, '\n');
    for (off_t at = 0; at < kSize / 4; at += static_cast<off_t>(block.size())) {
      ASSERT_EQ(::pwrite(lines.get(), block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
    }
  }
  for (const char* name : {"sparse", "lines"}) {
    const std::string path = dir / name;
    // The read_file tool with offset 1 and limit 1, and the head-and-tail read.
    const std::function<bool()> reads[] = {
        [&] { return FileTools::read_file_text(path, "/", 1, 1).has_value(); },
        [&] { return files::read_file(path, "/").has_value(); },
    };
    for (const auto& read : reads) {
      long growth = peak_growth_of(read);
      if (growth == -1) GTEST_SKIP() << "the peak memory of a process cannot be reset here";
      ASSERT_GE(growth, 0) << name << ": the read failed";
      EXPECT_LT(growth, 20 * 1024) << name << ": peak grew by " << growth << " KiB";
    }
  }
}

}  // namespace
}  // namespace computer::tools
