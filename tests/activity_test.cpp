// The activity journal: its lines, rotation, concurrent appends, failures to
// write, and reading it back.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/entry.h"
#include "activity/journal.h"
#include "activity/named_paths.h"
#include "activity/reader.h"
#include "support/forked_child.h"
#include "support/test_support.h"

namespace {

namespace activity = computer::activity;
using nlohmann::json;
using test_support::TempDir;

// A completed tool entry with one path and a fixed duration; tests change the id or override
// single fields.
activity::Entry sample(std::string id) {
  activity::Entry entry;
  entry.time = "2026-12-13T18:40:00.123Z";
  entry.kind = activity::kinds::kTool;
  entry.name = "computer.Directory.write_file";
  entry.id = std::move(id);
  entry.cwd = "/home/ana/src";
  entry.add_path("/home/ana/src/a.txt");
  entry.status = "completed";
  entry.duration_ms = 12;
  return entry;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  // A missing file yields no lines, so rotated files not yet created read as empty.
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream text(test_support::read_file(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Every line of the journal and its older files, each parsed as an entry.
std::vector<activity::Entry> all_entries(const std::string& path) {
  std::vector<activity::Entry> entries;
  // Walks from the oldest kept file (index kKeptFiles) down to the current one (index 0), so
  // entries come out in the order they were appended.
  for (int index = activity::kKeptFiles; index >= 0; --index) {
    for (const std::string& line : lines_of(index == 0 ? path : activity::rotated_path(path, index))) {
      auto entry = activity::decode(line);
      // Every line must decode; a line that does not is reported with its text, and the remaining
      // lines are still read.
      EXPECT_TRUE(entry.has_value()) << line;
      if (entry) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

TEST(ActivityEntry, LineHoldsTheFieldsInAFixedOrderAndReadsBack) {
  activity::Entry entry = sample("inv-1");
  entry.kind = activity::kinds::kCommand;
  entry.name = "end";
  entry.status = "terminal";
  entry.exit_code = 3;
  entry.reason = "shutdown";
  entry.invocation = "inv-0";
  entry.error_code = "EACCES";
  std::string line = activity::encode(entry);
  // Together these prove the line holds exactly one newline, as its last byte.
  ASSERT_TRUE(line.ends_with('\n'));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The fields come in a fixed order, and their JSON names are camel case (errorCode, durationMs,
  // exitCode).
  EXPECT_EQ(line,
            R"({"time":"2026-12-13T18:40:00.123Z","kind":"command","name":"end","id":"inv-1","cwd":"/home/ana/src",)"
            R"("paths":["/home/ana/src/a.txt"],"status":"terminal","errorCode":"EACCES","durationMs":12,)"
            R"("exitCode":3,"reason":"shutdown","invocation":"inv-0"})"
            "\n");
  // The trailing newline is removed before decoding, as a reader splitting on newlines would leave
  // it.
  auto back = activity::decode(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->kind, "command");
  EXPECT_EQ(back->paths, entry.paths);
  EXPECT_EQ(back->exit_code, 3);
  EXPECT_EQ(back->reason, "shutdown");
  EXPECT_EQ(back->invocation, "inv-0");
  EXPECT_EQ(back->duration_ms, 12);
}

TEST(ActivityEntry, PathsAreBoundedInCountAndLength) {
  activity::Entry entry = sample("inv-1");
  entry.paths.clear();
  // Five paths more than kMaxPaths are added; the encoded line keeps kMaxPaths and reports the
  // extra 5 as pathsOmitted.
  for (std::size_t i = 0; i < activity::kMaxPaths + 5; ++i) entry.add_path("/p/" + std::to_string(i));
  // A long path of two-byte characters: the cut must not split one.
  entry.paths[0] = "/" + std::string(3000, 'x');
  entry.paths[1] = "/";
  // 1500 two-byte characters make 3000 bytes after the slash, so the cut must fall on a character
  // boundary.
  for (int i = 0; i < 1500; ++i) entry.paths[1] += "\xc3\xa9";
  std::string line = activity::encode(entry);
  json parsed = json::parse(line);
  EXPECT_EQ(parsed["paths"].size(), activity::kMaxPaths);
  EXPECT_EQ(parsed["pathsOmitted"], 5);
  for (int i : {0, 1}) {
    std::string cut = parsed["paths"][i];
    EXPECT_LE(cut.size(), activity::kMaxPathBytes);
    EXPECT_TRUE(cut.ends_with(activity::kCutMark)) << i;
  }
  EXPECT_EQ(std::string(parsed["paths"][1]).find("\xef\xbf\xbd"), std::string::npos);  // no broken character
}

TEST(ActivityEntry, BytesThatAreNotUtf8KeepTheLineValid) {
  activity::Entry entry = sample("inv-1");
  entry.paths = {"/home/ana/\xff\xfe.txt"};
  std::string line = activity::encode(entry);
  json parsed;
  // That the line parses shows encode turned the bytes that are not UTF-8 into valid JSON text.
  EXPECT_NO_THROW(parsed = json::parse(line));
}

TEST(ActivityEntry, LinesThatAreNotEntriesSayWhy) {
  struct Case {
    std::string line;
    std::string error_part;
  };
  // Each case matches a fragment of its error. An array is JSON but not an object, an object
  // without status is rejected for it, a line one byte over kMaxLineBytes is rejected by length,
  // and 60000 open brackets exceed the nesting limit.
  for (const Case& c : std::vector<Case>{{"not json", "not JSON"},
                                        {"[1,2]", "not a JSON object"},
                                        {R"({"time":"t","kind":"tool","name":"n"})", "missing status"},
                                        {std::string(activity::kMaxLineBytes + 1, ' '), "line too long"},
                                        {std::string(60000, '['), "deeper"}}) {
    auto decoded = activity::decode(c.line);
    ASSERT_FALSE(decoded.has_value()) << c.line.substr(0, 40);
    EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
  }
}

TEST(ActivityNamedPaths, ToolsAndRequestsNameTheirPathsResolved) {
  struct Case {
    std::string tool;
    json args;
    std::vector<std::string> paths;
  };
  // The patch mixes CRLF and LF endings. "../up/old.txt" resolves to "/w/up/old.txt", the Move to
  // target stays absolute, and the header text after "+" inside a hunk is not taken as a header.
  const std::string patch =
      "*** Begin Patch\r\n*** Add File: new.txt\r\n+secret line\r\n*** Update File: ../up/old.txt\n"
      "*** Move to: /abs/moved.txt\n@@\n-a\n+*** Delete File: not-a-header\n*** Delete File: gone.txt\n"
      "*** End Patch\n";
  for (const Case& c : std::vector<Case>{
           {"computer.Directory.read_file", {{"path", "a/b.txt"}}, {"/w/d/a/b.txt"}},
           {"computer.Directory.write_file", {{"path", "/etc/x"}, {"content", "secret"}}, {"/etc/x"}},
           {"computer.Directory.apply_patch",
            {{"patch", patch}},
            {"/w/d/new.txt", "/w/up/old.txt", "/abs/moved.txt", "/w/d/gone.txt"}},
           {"computer.Directory.read_file", {{"path", 7}}, {}},
           {"computer.Directory.command", {{"command", "cat /etc/passwd"}}, {}},
       }) {
    activity::Entry entry;
    // Relative paths resolve against "/w/d"; a non-string path and the command tool give no paths.
    activity::add_tool_paths(entry, c.tool, c.args, "/w/d");
    EXPECT_EQ(entry.paths, c.paths) << c.tool;
  }
  activity::Entry request;
  // "sub/../f" under "/w" collapses to "/w/f"; the content field is not taken as a path.
  activity::add_management_paths(request, json{{"path", "sub/../f"}, {"content", "x"}}, "/w");
  EXPECT_EQ(request.paths, std::vector<std::string>{"/w/f"});
}

TEST(ActivityJournal, EachAppendIsOneLineInAPrivateFile) {
  TempDir dir;
  activity::Journal journal(activity::journal_path(dir.path()));
  for (int i = 0; i < 3; ++i) journal.append(sample("inv-" + std::to_string(i)));
  struct stat status{};
  ASSERT_EQ(::stat(journal.path().c_str(), &status), 0);
  // Only the owner may read or write the journal file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  auto entries = all_entries(journal.path());
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].id, "inv-" + std::to_string(i));
}

TEST(ActivityJournal, RotatesAtTheSizeKeepingThreeOlderFiles) {
  TempDir dir;
  const std::string line = activity::encode(sample("inv-00000"));
  // Ten lines to a file.
  activity::Journal journal(activity::journal_path(dir.path()), {line.size() * 10, 3});
  for (int i = 0; i < 55; ++i) {
    char id[16];
    // Five-digit ids keep every line the same size as the measured one.
    std::snprintf(id, sizeof id, "inv-%05d", i);
    journal.append(sample(id));
  }
  EXPECT_EQ(lines_of(journal.path()).size(), 5u);
  for (int index = 1; index <= 3; ++index) {
    auto older = lines_of(activity::rotated_path(journal.path(), index));
    ASSERT_EQ(older.size(), 10u) << index;
    // A full rotated file holds exactly the limit, so a file rotates when the next line would push
    // it past the limit.
    EXPECT_LE(test_support::read_file(activity::rotated_path(journal.path(), index)).size(), line.size() * 10);
  }
  EXPECT_FALSE(std::filesystem::exists(activity::rotated_path(journal.path(), 4)));
  // The newest 35 lines survive, in order.
  auto entries = all_entries(journal.path());
  ASSERT_EQ(entries.size(), 35u);
  for (int i = 0; i < 35; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "inv-%05d", i + 20);
    EXPECT_EQ(entries[i].id, id);
  }
}

TEST(ActivityJournal, ConcurrentAppendsAcrossRotationsNeitherMixNorLoseLines) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  // Long lines (past PIPE_BUF) from many threads, and a size at which the
  // journal rotates a few times but keeps everything.
  activity::Entry big = sample("x");
  big.paths.assign(activity::kMaxPaths, "/" + std::string(600, 'p'));
  const std::size_t line_size = activity::encode(big).size();
  // Past PIPE_BUF the system no longer promises an atomic write, so whole lines here show the
  // journal itself keeps each append together.
  ASSERT_GT(line_size, static_cast<std::size_t>(PIPE_BUF));
  // The limit is a third of all bytes written. The 3200 lines then rotate about three times and
  // fit in the current file plus three older ones, all of which all_entries reads.
  const std::uint64_t limit = line_size * kThreads * kEach / 3;
  activity::Journal journal(activity::journal_path(dir.path()), {limit, 3});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        activity::Entry entry = big;
        entry.id = std::to_string(t) + "-" + std::to_string(i);
        journal.append(entry);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(std::filesystem::exists(activity::rotated_path(journal.path(), 2)));
  std::set<std::string> ids;
  for (const auto& entry : all_entries(journal.path())) ids.insert(entry.id);
  // 3200 distinct ids: no line was lost, and none was mixed with another, since a mixed line would
  // fail to decode.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ActivityJournal, ALineCutByACrashIsEndedBeforeTheNextOne) {
  TempDir dir;
  const std::string path = activity::journal_path(dir.path());
  // The file ends mid-line, as a crashed writer would leave it, and gets mode 0600 like the
  // journal's own files.
  test_support::write_file(path, activity::encode(sample("before")) + R"({"time":"2026-12)");
  ::chmod(path.c_str(), 0600);
  activity::Journal journal(path);
  journal.append(sample("after"));
  auto lines = lines_of(path);
  // Three lines: the whole first one, the cut fragment ended by a newline so it stays undecodable
  // on its own, and the new entry intact.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(activity::decode(lines[1]).has_value());
  EXPECT_EQ(activity::decode(lines[2])->id, "after");
}

// In a child limited to a small file size: appends past the limit fail with
// EFBIG, the failure is written to standard error once, the lines before
// stay whole, and the child goes on.
TEST(ActivityJournal, AFailureToWriteIsLoggedOnceAndLosesOnlyItsLine) {
  TempDir dir;
  const std::string path = activity::journal_path(dir.path());
  const std::string errors = dir / "stderr";
  const std::size_t line_size = activity::encode(sample("inv-0000")).size();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard error goes to a file the parent reads after reaping. SIGXFSZ is ignored
    // so that a write past RLIMIT_FSIZE fails with EFBIG instead of ending the child.
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    // Three lines and a half fit.
    struct rlimit limit{line_size * 7 / 2, line_size * 7 / 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    activity::Journal journal(path);
    char id[16];
    // Against a limit of three and a half lines, three appends succeed, the fourth writes only
    // half, and the last six write nothing.
    for (int i = 0; i < 10; ++i) {
      std::snprintf(id, sizeof id, "inv-%04d", i);
      journal.append(sample(id));
    }
    ::_exit(0);
  }
  test_support::ForkedChild child(pid);
  int status = child.reap();
  // A zero exit shows that the failing appends did not end the child.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(activity::decode(line).has_value()) << line;
  EXPECT_EQ(test_support::read_file(path).size(), line_size * 3);  // the cut fourth line was taken back
  std::string logged = test_support::read_file(errors);
  // Seven failed appends give one line of error output.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("activity journal"), std::string::npos) << logged;
  EXPECT_NE(logged.find("File too large"), std::string::npos) << logged;
}

TEST(ActivityJournal, AHomeThatRefusesTheFileIsLoggedOnceAndAppendsGoOn) {
  TempDir dir;
  const std::string path = activity::journal_path(dir.path());
  std::filesystem::create_directory(path);  // not a file: every open fails
  activity::Journal journal(path);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) journal.append(sample("inv"));
  std::string logged = testing::internal::GetCapturedStderr();
  // Five failing opens give one line on standard error.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  // Once the way is clear again, lines are written.
  std::filesystem::remove(path);
  // The same Journal writes again once the directory is gone, so a failure does not disable it.
  journal.append(sample("later"));
  auto entries = all_entries(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "later");
}

TEST(ActivityReader, LastLinesComeFromTheOlderFilesWhenTheCurrentOneIsShort) {
  TempDir dir;
  const std::string line = activity::encode(sample("inv-00000"));
  // With four lines to a file, ten appends leave 8–9 in the current file, 4–7 in file 1 and 0–3 in
  // file 2, so any count above 2 must reach into older files.
  activity::Journal journal(activity::journal_path(dir.path()), {line.size() * 4, 3});
  for (int i = 0; i < 10; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "inv-%05d", i);
    journal.append(sample(id));
  }
  activity::Reader reader(journal.path(), 3);
  ASSERT_TRUE(reader.open().has_value());
  struct Case {
    std::size_t count;
    std::size_t expected;
  };
  // Asking for 50 returns the 10 that exist; the result is never padded.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{5, 5}, Case{10, 10}, Case{50, 10}}) {
    auto lines = reader.last(c.count);
    ASSERT_EQ(lines.size(), c.expected) << c.count;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      char id[16];
      // The newest lines come back oldest first: for a count of 5 they are ids 5 through 9.
      std::snprintf(id, sizeof id, "inv-%05zu", 10 - c.expected + i);
      EXPECT_EQ(activity::decode(lines[i])->id, id);
    }
  }
}

TEST(ActivityReader, NextFollowsAppendsAndRotationWithoutLosingALine) {
  TempDir dir;
  const std::string line = activity::encode(sample("inv-00000"));
  activity::Journal journal(activity::journal_path(dir.path()), {line.size() * 3, 3});
  // Opened before the journal file exists; exists() is false until the first append creates it.
  activity::Reader reader(journal.path(), 3);
  ASSERT_TRUE(reader.open().has_value());
  EXPECT_FALSE(reader.exists());
  std::vector<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "inv-%05d", i);
    journal.append(sample(id));
    // Looked at every other append: a rotation between two looks happens.
    if (i % 2 == 1) {
      for (auto& got : reader.next()) seen.push_back(activity::decode(got)->id);
    }
  }
  // All 20 are seen once and in order, although the three-line limit rotates the file between
  // looks.
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "inv-%05d", i);
    EXPECT_EQ(seen[i], id);
  }
}

TEST(ActivityReader, APartLineWaitsAndAnOverlongLineIsHandedOnCut) {
  TempDir dir;
  const std::string path = dir / "activity.jsonl";
  test_support::write_file(path, "");
  activity::Reader reader(path, 3);
  ASSERT_TRUE(reader.open().has_value());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto add = [fd](const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size()); };
  add("{\"half");
  // A line without its newline is held back rather than returned in part.
  EXPECT_TRUE(reader.next().empty());
  add("\":1}\n" + std::string(activity::kMaxLineBytes * 3, 'z') + "\nnext\n");
  ::close(fd);
  auto lines = reader.next();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"half\":1}");
  // The overlong line is handed on as kMaxLineBytes + 1 bytes and does not decode, and reading
  // resumes at the next line.
  EXPECT_EQ(lines[1].size(), activity::kMaxLineBytes + 1);
  EXPECT_FALSE(activity::decode(lines[1]).has_value());
  EXPECT_EQ(lines[2], "next");
}

}  // namespace
