// Tests of file snapshots on real files and directories: the request read
// from params, staging into a private temporary directory, the directory
// manifest and its limits, and the operation's outcomes with an uploader
// that the test controls (the real server's side is snapshot_upload_test).
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "management/snapshot.h"
#include "management/snapshot_manifest.h"
#include "management/snapshot_request.h"
#include "management/snapshot_stage.h"
#include "sha256.h"
#include "shutdown.h"
#include "support/io_driver.h"
#include "support/run_async.h"
#include "support/test_support.h"
#include "support/unprivileged.h"
#include "unique_fd.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using computer::Shutdown;
using computer::http_client::BlobUpload;
using computer::http_client::SnapshotBlob;
using namespace computer::management::snapshot;
using nlohmann::json;
using test_support::TempDir;

using Uploaded = std::expected<SnapshotBlob, std::string>;

// Uses lstat, so a symlink's own mode is read rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so results compare
// directly with values like 0700. It uses EXPECT rather than ASSERT because the function returns a
// value.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test stages into a temporary directory of its own (TMPDIR), so that
// what is left behind is this test's alone.
class SnapshotTest : public ::testing::Test {
 protected:
  // Any existing TMPDIR is kept in saved_tmpdir_ before it is replaced, so TearDown can restore
  // it. Staging is expected under TMPDIR; StagesAFileCopyWithItsDigest checks that the staging
  // directory's parent is staging_root_.
  void SetUp() override {
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
    ::setenv("TMPDIR", staging_root_.path().c_str(), 1);
  }
  // Restores the saved value, or unsets TMPDIR when it was unset before the test, so later tests
  // see the environment they started with.
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Staging directories still present.
  std::vector<std::string> leftovers() const {
    // Only direct children of staging_root_ whose names begin with kStagingPrefix count. Other
    // files there are ignored.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(staging_root_.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(kStagingPrefix)) found.push_back(name);
    }
    return found;
  }

  // Relative request paths in these tests resolve against this directory.
  std::string dir() const { return work_.path(); }
  // Builds the absolute path of a name under work_. Expected source paths are compared against it.
  std::string at(const std::string& name) const { return work_ / name; }

  // Holds the files and directories being snapshotted.
  TempDir work_;
  // Becomes TMPDIR in SetUp, so every staging directory a test creates lands here.
  TempDir staging_root_;
  // Stays empty when TMPDIR was unset, which tells TearDown to unset it again.
  std::optional<std::string> saved_tmpdir_;
};

// The fixed app_id "app-1" is later checked on Staged and on BlobUpload. params.update lets extra
// keys add to or override path and app_id. The test expects from_params to accept the result.
SnapshotRequest request_for(std::string path, json extra = json::object()) {
  json params = {{"path", std::move(path)}, {"app_id", "app-1"}};
  params.update(extra);
  auto request = SnapshotRequest::from_params(params);
  EXPECT_TRUE(request.has_value());
  return *request;
}

// --- the request ---

TEST(SnapshotRequest, ReadsItsParams) {
  // The cap that every out-of-range or ill-typed max_bytes falls back to.
  constexpr std::uint64_t kMax = kMaxSnapshotBytes;
  struct Case {
    const char* name;
    json params;
    bool file_only;
    std::uint64_t limit;
  };
  const json base = {{"path", "a.txt"}, {"app_id", "app"}};
  // Copies base and overlays one key, so every case keeps the same path and app_id.
  auto with = [&](json extra) {
    json params = base;
    params.update(extra);
    return params;
  };
  // The table gives the parsing rules. file_only is true only for a JSON boolean, so the string
  // "true" is ignored. A max_bytes that is a non-negative integer is kept up to the cap, zero
  // included. A larger one is clamped: 300 MiB gives kMax. Negative, fractional, text and null
  // values all give kMax.
  const std::vector<Case> cases = {
      {"defaults", base, false, kMax},
      {"file_only", with({{"file_only", true}}), true, kMax},
      {"file_only not a boolean", with({{"file_only", "true"}}), false, kMax},
      {"max_bytes", with({{"max_bytes", 1000}}), false, 1000},
      {"max_bytes zero", with({{"max_bytes", 0}}), false, 0},
      {"max_bytes just below the cap", with({{"max_bytes", kMax - 1}}), false, kMax - 1},
      {"max_bytes at the cap", with({{"max_bytes", kMax}}), false, kMax},
      {"max_bytes over the cap", with({{"max_bytes", 300ull << 20}}), false, kMax},
      {"negative max_bytes", with({{"max_bytes", -5}}), false, kMax},
      {"fractional max_bytes", with({{"max_bytes", 1000.5}}), false, kMax},
      {"max_bytes as text", with({{"max_bytes", "1000"}}), false, kMax},
      {"max_bytes null", with({{"max_bytes", nullptr}}), false, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = SnapshotRequest::from_params(c.params);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->path, "a.txt");
    EXPECT_EQ(request->app_id, "app");
    EXPECT_EQ(request->file_only, c.file_only);
    // limit() is the effective cap after clamping, not the raw param.
    EXPECT_EQ(request->limit(), c.limit);
  }
}

// Every case yields the same management_failed error: a missing field, an empty string, a
// non-string path, a null app_id, or params that are not an object.
TEST(SnapshotRequest, PathAndAppIdAreRequired) {
  const std::vector<json> cases = {
      json::object(),
      {{"path", "a"}},
      {{"app_id", "x"}},
      {{"path", ""}, {"app_id", "x"}},
      {{"path", "a"}, {"app_id", ""}},
      {{"path", 5}, {"app_id", "x"}},
      {{"path", "a"}, {"app_id", nullptr}},
      json::array({"a", "x"}),
      nullptr,
  };
  for (const auto& params : cases) {
    SCOPED_TRACE(params.dump());
    auto request = SnapshotRequest::from_params(params);
    ASSERT_FALSE(request.has_value());
    // The extra parentheses stop EXPECT_EQ from splitting the braced initializer's comma into two
    // macro arguments.
    EXPECT_EQ(request.error(), (SnapshotError{"management_failed", "path and app_id are required"}));
  }
}

// --- staging ---

TEST_F(SnapshotTest, StagesAFileCopyWithItsDigest) {
  // Not a multiple of the copy chunk.
  const std::string content = test_support::sample_bytes(3 * kStageChunk + 1234);
  // Written under work_ and requested by the relative name "data.bin", so the working directory is
  // what resolves it.
  test_support::write_file(at("data.bin"), content);

  auto staged = stage(dir(), request_for("data.bin"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->sha256(), computer::sha256_hex(content));
  EXPECT_EQ(staged->byte_size(), content.size());
  EXPECT_EQ(staged->kind(), SnapshotKind::File);
  EXPECT_EQ(staged->source(), at("data.bin"));
  EXPECT_EQ(staged->app_id(), "app-1");
  EXPECT_EQ(test_support::read_file(staged->file()), content);
  // The copy is always named "snapshot" inside its own staging directory, so the source's name
  // does not leak into the staged path.
  EXPECT_EQ(fs::path(staged->file()).filename(), "snapshot");
  EXPECT_EQ(fs::path(staged->directory()).parent_path(), fs::path(staging_root_.path()));
  // The staging directory is private to the owner (0700) and the copy is 0600.
  EXPECT_EQ(mode_of(staged->directory()), 0700u);
  EXPECT_EQ(mode_of(staged->file()), 0600u);

  // upload() packages exactly what the uploader needs: the staged path, digest, size and app_id.
  const BlobUpload upload = staged->upload();
  EXPECT_EQ(upload.path, staged->file());
  EXPECT_EQ(upload.sha256, staged->sha256());
  EXPECT_EQ(upload.byte_size, content.size());
  EXPECT_EQ(upload.app_id, "app-1");

  // While staged holds a Staged value, exactly one staging directory exists.
  EXPECT_EQ(leftovers().size(), 1u);
  // Assigning an error destroys the held Staged. The next check shows that destruction alone
  // removes the staging directory, so the Staged object owns it.
  staged = std::unexpected(SnapshotError{});
  EXPECT_TRUE(leftovers().empty());
}

// An absolute request path ignores the working directory, here "/". An empty file still stages,
// with size 0 and the digest of the empty string.
TEST_F(SnapshotTest, StagesAnEmptyFileAndAbsolutePaths) {
  test_support::write_file(at("empty"), "");
  auto staged = stage("/", request_for(at("empty")));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->byte_size(), 0u);
  EXPECT_EQ(staged->sha256(), computer::sha256_hex(""));
  EXPECT_EQ(staged->source(), at("empty"));
}

// From a/b, "./../x.txt" resolves to a/x.txt. source() reports the normalised absolute path rather
// than the path as given.
TEST_F(SnapshotTest, ResolvesRelativePathsLexically) {
  fs::create_directories(at("a/b"));
  test_support::write_file(at("a/x.txt"), "x");
  auto staged = stage(at("a/b"), request_for("./../x.txt"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->source(), at("a/x.txt"));
}

// The limit is inclusive. With max_bytes 1000, a 1000-byte file stages and a 1001-byte file is
// refused.
TEST_F(SnapshotTest, FileAtTheLimitIsStagedAndOneByteMoreIsRefused) {
  test_support::write_file(at("at"), std::string(1000, 'a'));
  test_support::write_file(at("over"), std::string(1001, 'a'));
  auto at_limit = stage(dir(), request_for("at", {{"max_bytes", 1000}}));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->byte_size(), 1000u);
  auto over = stage(dir(), request_for("over", {{"max_bytes", 1000}}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (SnapshotError{"management_failed", "file snapshot too large"}));
}

TEST_F(SnapshotTest, FileOverTheCapIsRefusedBeforeAnyCopy) {
  // Sparse: 300 MiB of size without the disk space.
  {
    // The descriptor lives only in this block, so it is closed before staging opens the file.
    computer::UniqueFd fd(::open(at("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // ftruncate sets the length without writing data.
    ASSERT_EQ(::ftruncate(fd.get(), 300ll << 20), 0);
  }
  // Both the default and a request for 2^40 bytes refuse. The second is clamped to the cap as
  // ReadsItsParams shows, so no request can raise the limit above kMax. No staging directory
  // remains afterwards.
  for (const json& extra : {json::object(), json{{"max_bytes", 1ull << 40}}}) {
    SCOPED_TRACE(extra.dump());
    auto staged = stage(dir(), request_for("huge", extra));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), (SnapshotError{"management_failed", "file snapshot too large"}));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SnapshotTest, FileThatGrowsPastTheLimitWhileCopiedIsRefused) {
  // stage_file trusts no earlier size: only the bytes it reads count.
  const std::string content = test_support::sample_bytes(2 * kStageChunk);
  test_support::write_file(at("growing"), content);
  TempDir target;
  // The limit is one byte less than the real 2 * kStageChunk bytes. The copy must notice the
  // overrun from what it reads, because no stat result is passed in.
  auto copied = stage_file(at("growing"), target / "snapshot", content.size() - 1);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), (SnapshotError{"management_failed", "file snapshot too large"}));

  // With the limit equal to the size, the copy succeeds and reports the digest and byte count it
  // read.
  auto exact = stage_file(at("growing"), target / "exact", content.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->sha256, computer::sha256_hex(content));
  EXPECT_EQ(exact->size, content.size());
  // The staged file is created, never reused.
  auto again = stage_file(at("growing"), target / "exact", content.size());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "EEXIST");
}

TEST_F(SnapshotTest, RefusalsGiveTheirCodesAndLeaveNothingStaged) {
  test_support::write_file(at("file"), "content");
  fs::create_directory(at("dir"));
  // Absolute symlink targets, so each link resolves regardless of where it is read from.
  fs::create_symlink(at("file"), at("link-to-file"));
  fs::create_symlink(at("dir"), at("link-to-dir"));
  fs::create_symlink(at("nowhere"), at("broken-link"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string working_directory;
    json params;
    SnapshotError error;
  };
  // With file_only, even a directory gets the narrower "regular file" message. Without it, links,
  // fifos and devices get the broader one.
  const SnapshotError not_regular{"management_failed", "snapshot path must be a regular file"};
  const SnapshotError not_file_or_dir{"management_failed", "snapshot path must be a regular file or directory"};
  // Builds params without going through request_for, so each case can supply its own working
  // directory.
  auto params = [](std::string path, json extra = json::object()) {
    json p = {{"path", std::move(path)}, {"app_id", "app"}};
    p.update(extra);
    return p;
  };
  // The links are refused rather than followed, even when they point at a valid file or directory.
  // OS errors carry the errno name and the system message. The 5-byte string keeps its embedded
  // NUL. The "dir" directory is empty, yet its 32-byte manifest (see
  // EmptyDirectoryHasAnEmptyManifest) already exceeds max_bytes 10.
  const std::vector<Case> cases = {
      {"link to a file", dir(), params("link-to-file"), not_file_or_dir},
      {"link to a directory", dir(), params("link-to-dir"), not_file_or_dir},
      {"broken link", dir(), params("broken-link"), not_file_or_dir},
      {"link to a file, file only", dir(), params("link-to-file", {{"file_only", true}}), not_regular},
      {"directory, file only", dir(), params("dir", {{"file_only", true}}), not_regular},
      {"fifo", dir(), params("fifo"), not_file_or_dir},
      {"device", dir(), params("/dev/null"), not_file_or_dir},
      {"missing", dir(), params("missing"), {"ENOENT", "No such file or directory (os error 2)"}},
      {"under a file", dir(), params("file/x"), {"ENOTDIR", "Not a directory (os error 20)"}},
      {"relative working directory", "relative", params("file"),
       {"management_failed", "working directory must be absolute"}},
      {"NUL in the path", dir(), params(std::string("fi\0le", 5)),
       {"management_failed", "path must be nonempty and contain no NUL"}},
      {"directory over max_bytes", dir(), params("dir", {{"max_bytes", 10}}),
       {"management_failed", "directory snapshot too large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = SnapshotRequest::from_params(c.params);
    // Every case parses, so the refusal comes from stage itself, not from reading the request.
    ASSERT_TRUE(request.has_value());
    auto staged = stage(c.working_directory, *request);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), c.error);
    // Whatever the failure, no staging directory may remain.
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SnapshotTest, UnreadableFileIsPermissionDenied) {
  // The user nobody (when this runs as root) needs a way in and a staging
  // directory of its own.
  fs::permissions(dir(), fs::perms::all);
  // The sticky bit makes the world-writable staging root behave like a shared temporary directory.
  fs::permissions(staging_root_.path(), fs::perms::all | fs::perms::sticky_bit);
  test_support::write_file(at("secret"), "secret");
  // With no permission bits set, only a privileged process could still read the file.
  fs::permissions(at("secret"), fs::perms::none);
  const std::string working_directory = dir();
  // The check returns a plain bool instead of using EXPECT macros, so holds_without_root can
  // evaluate it.
  auto check = [&] {
    auto staged = stage(working_directory, request_for("secret"));
    return !staged.has_value() &&
           staged.error() == SnapshotError{"EACCES", "Permission denied (os error 13)"};
  };
  EXPECT_TRUE(test_support::holds_without_root(check));
  EXPECT_TRUE(leftovers().empty());
}

// --- the directory manifest ---

json manifest_of(const SnapshotResult<Staged>& staged) {
  // The file is read while staged is still alive. When a temporary is passed in, the Staged and
  // its directory go away as soon as the call returns.
  EXPECT_TRUE(staged.has_value()) << staged.error().message;
  return json::parse(test_support::read_file(staged->file()));
}

// The expected text is compact and sorted by raw bytes: ".hidden" < "B-upper" < "a-dir", and the
// 0xff name is last. Symlinks are reported as symlink even when they point at a directory or
// nowhere. The fifo is "other". Only files carry a size. The non-UTF-8 name appears as a different
// byte sequence, so the manifest stays valid JSON.
TEST_F(SnapshotTest, DirectoryManifestDescribesEachEntryWithoutFollowingLinks) {
  fs::create_directory(at("d"));
  test_support::write_file(at("d/b.txt"), "12345");
  test_support::write_file(at("d/.hidden"), "");
  fs::create_directory(at("d/a-dir"));
  fs::create_symlink("b.txt", at("d/link"));
  fs::create_symlink("nowhere", at("d/broken"));
  fs::create_symlink("a-dir", at("d/dir-link"));
  ASSERT_EQ(::mkfifo(at("d/fifo").c_str(), 0600), 0);
  test_support::write_file(at("d/B-upper"), "xy");
  test_support::write_file(at("d/\xff-invalid"), "");

  auto staged = stage(dir(), request_for("d"));
  const std::string text = test_support::read_file(staged->file());
  EXPECT_EQ(text,
            R"({"entries":[)"
            R"({"name":".hidden","type":"file","size":0},)"
            R"({"name":"B-upper","type":"file","size":2},)"
            R"({"name":"a-dir","type":"directory"},)"
            R"({"name":"b.txt","type":"file","size":5},)"
            R"({"name":"broken","type":"symlink"},)"
            R"({"name":"dir-link","type":"symlink"},)"
            R"({"name":"fifo","type":"other"},)"
            R"({"name":"link","type":"symlink"},)"
            "{\"name\":\"\xEF\xBF\xBD-invalid\",\"type\":\"file\",\"size\":0}"
            R"(],"truncated":false})");
  EXPECT_EQ(staged->kind(), SnapshotKind::Directory);
  // For a directory, the blob is the manifest text itself, so the size and digest are those of the
  // text.
  EXPECT_EQ(staged->byte_size(), text.size());
  EXPECT_EQ(staged->sha256(), computer::sha256_hex(text));
  EXPECT_EQ(mode_of(staged->file()), 0600u);
}

TEST_F(SnapshotTest, EmptyDirectoryHasAnEmptyManifest) {
  fs::create_directory(at("empty"));
  auto staged = stage(dir(), request_for("empty"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  // Even with no entries, the manifest says explicitly that it is not truncated.
  EXPECT_EQ(test_support::read_file(staged->file()), R"({"entries":[],"truncated":false})");
}

// Entries named so that byte order and number order differ ("e10" < "e9").
void make_entries(const std::string& directory, int count) {
  // Each entry holds the single byte "x", so every manifest size is 1. The names are e0 …
  // e{count-1}.
  fs::create_directory(directory);
  for (int i = 0; i < count; ++i) test_support::write_file(directory + "/e" + std::to_string(i), "x");
}

TEST_F(SnapshotTest, ManifestKeepsTheFirst200EntriesByName) {
  struct Case {
    int entries;
    bool truncated;
  };
  // The boundary is at kManifestEntries: 199 and 200 entries are complete, while 201 and 250 are
  // truncated.
  for (const Case& c : {Case{199, false}, Case{200, false}, Case{201, true}, Case{250, true}}) {
    SCOPED_TRACE(c.entries);
    const std::string d = at("d" + std::to_string(c.entries));
    make_entries(d, c.entries);
    std::vector<std::string> names;
    // The expected list is the byte-sorted names cut to kManifestEntries. For 201 entries the
    // largest name in byte order is "e99", so that is the one dropped, not "e200".
    for (int i = 0; i < c.entries; ++i) names.push_back("e" + std::to_string(i));
    std::sort(names.begin(), names.end());
    names.resize(std::min<std::size_t>(names.size(), kManifestEntries));

    // A fresh subdirectory per case keeps the cases independent within one work_ directory.
    json manifest = manifest_of(stage(dir(), request_for(d)));
    EXPECT_EQ(manifest["truncated"], c.truncated);
    ASSERT_EQ(manifest["entries"].size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(manifest["entries"][i], (json{{"name", names[i]}, {"type", "file"}, {"size", 1}}));
    }
  }
}

TEST_F(SnapshotTest, ManifestStopsBeforeItsByteLimit) {
  // Control characters are written as \u00XX, six bytes each, so forty
  // entries of 200 such bytes overflow 61,440 bytes.
  fs::create_directory(at("wide"));
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    // The two-digit prefix "00".."59" makes byte order match creation order, so names[i] is the
    // expected i-th manifest entry. The 200 control bytes become about 1,200 escaped bytes per
    // name, so 60 names far exceed the limit.
    std::string name = (i < 10 ? "0" : "") + std::to_string(i) + std::string(200, '\x01');
    test_support::write_file(at("wide/" + name), "");
    names.push_back(name);
  }
  const std::string text = test_support::read_file(stage(dir(), request_for("wide"))->file());
  // The written manifest, including its closing of "truncated", must fit within kManifestBytes.
  EXPECT_LE(text.size(), kManifestBytes);
  json manifest = json::parse(text);
  EXPECT_EQ(manifest["truncated"], true);
  const auto& entries = manifest["entries"];
  ASSERT_GT(entries.size(), 0u);
  ASSERT_LT(entries.size(), names.size());
  // The kept entries are a prefix in name order; truncation drops from the end only.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["name"], names[i]);
  // The next entry would not have fitted (measured with "false", the longer value).
  json grown = manifest;
  // Appends the first dropped name with a file type and size 0, which is the shape it would have
  // had.
  grown["entries"].push_back({{"name", names[entries.size()]}, {"type", "file"}, {"size", 0}});
  grown["truncated"] = false;
  // Exceeding the limit with that entry shows the writer dropped nothing that could have fitted.
  EXPECT_GT(grown.dump().size(), kManifestBytes);
}

TEST_F(SnapshotTest, ManifestOfALinkedDirectoryIsRefused) {
  // directory_manifest itself opens without following, for a directory
  // swapped for a link after it was examined.
  fs::create_directory(at("real"));
  fs::create_symlink(at("real"), at("link"));
  // Called directly on a link, bypassing stage's earlier checks on the path.
  auto manifest = directory_manifest(at("link"));
  ASSERT_FALSE(manifest.has_value());
  // Linux reports the link as not a directory, macOS as a link.
  EXPECT_TRUE(manifest.error().os_code() == ENOTDIR || manifest.error().os_code() == ELOOP)
      << manifest.error().message();
  // The same directory opened by its real path works, so the refusal comes from the link alone.
  EXPECT_TRUE(directory_manifest(at("real")).has_value());
}

TEST(SnapshotNames, FileNameOfAPath) {
  struct Case {
    std::string path;
    std::string name;
  };
  // The name is the last path component, and a trailing slash is ignored. "/" and "/.." have no
  // usable name, so they fall back to "snapshot". The invalid byte is replaced just as in the
  // manifest.
  const std::vector<Case> cases = {
      {"/a/b.txt", "b.txt"}, {"/a/dir/", "dir"}, {"/a", "a"}, {"/", "snapshot"},
      {"/..", "snapshot"},   {"rel", "rel"},     {"/a/\xff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
  // hash_bytes must return lowercase hex matching this fixed digest for "abc".
  EXPECT_EQ(hash_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// --- the operation, with an uploader the test controls ---

class FakeUploader : public SnapshotUploader {
 public:
  // What the store answers; by default it stores what it is given.
  std::function<Uploaded(const BlobUpload&)> answer = [](const BlobUpload& upload) -> Uploaded {
    // Echoes the upload's digest and size, so the receipt matches what was staged and the
    // operation completes. properties echo app_id so tests can see it arrive in the outcome.
    return SnapshotBlob{upload.sha256, upload.byte_size, "text/plain", json{{"app_id", upload.app_id}}};
  };
  // When set, upload_snapshot waits until it is cancelled before answering.
  bool hang = false;  // never answers (until cancelled)

  // One element per call in each vector. They stay parallel, so index 0 describes the first
  // upload.
  std::vector<BlobUpload> calls;
  std::vector<std::string> contents;  // the staged file as the uploader found it
  std::vector<mode_t> modes;

  // The file and its mode are read at call time, which shows the staged copy exists with its final
  // content and mode while the upload runs.
  asio::awaitable<Uploaded> upload_snapshot(BlobUpload upload) override {
    calls.push_back(upload);
    contents.push_back(test_support::read_file(upload.path));
    modes.push_back(mode_of(upload.path));
    if (hang) {
      // The timer uses the coroutine's own executor. Within a test, only cancellation of this wait
      // ends it.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(asio::use_awaitable);
    }
    co_return answer(upload);
  }
};

// Runs the operation to completion and returns its outcome. The shutdown passed in only supplies a
// subscription, so a test can request a stop before calling this.
json run_snapshot(std::shared_ptr<SnapshotUploader> uploader, const std::string& working_directory, json params,
                  const Shutdown& shutdown) {
  return test_support::run_async(file_snapshot(std::move(uploader), working_directory, std::move(params),
                                               shutdown.subscribe()));
}

// The shape every failed outcome must have. retryable is false in all the failures tested here.
json failure(const std::string& code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}, {"retryable", false}}}, {"status", "error"}};
}

TEST_F(SnapshotTest, FileSnapshotDescribesTheUploadedBlob) {
  const std::string content = test_support::sample_bytes(100'000);
  test_support::write_file(at("report.pdf"), content);
  auto uploader = std::make_shared<FakeUploader>();
  Shutdown shutdown;

  // app-9 is expected back in the result's properties through the fake uploader's receipt.
  json outcome = run_snapshot(uploader, dir(), {{"path", "report.pdf"}, {"app_id", "app-9"}}, shutdown);
  const std::string digest = computer::sha256_hex(content);
  // blob_hash, byte_size, media_type and properties come from the receipt. filename is the
  // source's last component, path is the absolute source, and kind says what was staged.
  EXPECT_EQ(outcome, (json{{"result",
                            {{"blob_hash", digest},
                             {"filename", "report.pdf"},
                             {"path", at("report.pdf")},
                             {"byte_size", content.size()},
                             {"media_type", "text/plain"},
                             {"properties", {{"app_id", "app-9"}}},
                             {"kind", "file"}}},
                           {"status", "completed"}}));
  ASSERT_EQ(uploader->calls.size(), 1u);
  EXPECT_EQ(uploader->calls[0].sha256, digest);
  EXPECT_EQ(uploader->calls[0].byte_size, content.size());
  EXPECT_EQ(uploader->calls[0].app_id, "app-9");
  // The uploader is given the staged copy under the staging root, never the original file.
  EXPECT_TRUE(uploader->calls[0].path.starts_with(staging_root_.path() + "/" + std::string(kStagingPrefix)));
  // Compared with EXPECT_TRUE so that a failure does not print 100,000 bytes.
  EXPECT_TRUE(uploader->contents[0] == content);
  EXPECT_EQ(uploader->modes[0], 0600u);
  // After a completed upload, the staging directory is gone.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnapshotTest, DirectorySnapshotIsItsManifestNamedDotJson) {
  // 250 entries, so the uploaded manifest is truncated to 200.
  make_entries(at("photos"), 250);
  auto uploader = std::make_shared<FakeUploader>();
  Shutdown shutdown;

  json outcome = run_snapshot(uploader, dir(), {{"path", "photos"}, {"app_id", "app"}}, shutdown);
  ASSERT_EQ(outcome["status"], "completed") << outcome.dump();
  const json& result = outcome["result"];
  // A directory's filename is its name plus ".json", while path still names the directory.
  EXPECT_EQ(result["filename"], "photos.json");
  EXPECT_EQ(result["path"], at("photos"));
  EXPECT_EQ(result["kind"], "directory");
  ASSERT_EQ(uploader->contents.size(), 1u);
  const std::string& manifest = uploader->contents[0];
  // The result's size and hash describe the manifest exactly as the uploader read it.
  EXPECT_EQ(result["byte_size"], manifest.size());
  EXPECT_EQ(result["blob_hash"], computer::sha256_hex(manifest));
  json parsed = json::parse(manifest);
  EXPECT_EQ(parsed["entries"].size(), 200u);
  EXPECT_EQ(parsed["truncated"], true);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnapshotTest, FailuresBecomeFailedOutcomes) {
  test_support::write_file(at("f"), "content");
  const std::string other = computer::sha256_hex("other");
  struct Case {
    const char* name;
    json params;
    std::function<Uploaded(const BlobUpload&)> answer;
    json outcome;
    std::size_t uploads;
  };
  // Returns a receipt matching the upload's hash and size, so only the listed cases can fail.
  auto stored = [](const BlobUpload& u) -> Uploaded { return SnapshotBlob{u.sha256, u.byte_size, "t", nullptr}; };
  const json good = {{"path", "f"}, {"app_id", "a"}};
  // Request and staging failures send nothing, so the count is 0. An upload error's message passes
  // through unchanged under management_failed. A receipt whose hash or size differs from what was
  // staged becomes "blob receipt mismatch" after one upload.
  const std::vector<Case> cases = {
      {"no app id", {{"path", "f"}}, stored, failure("management_failed", "path and app_id are required"), 0},
      {"missing file", {{"path", "gone"}, {"app_id", "a"}}, stored,
       failure("ENOENT", "No such file or directory (os error 2)"), 0},
      {"too large", {{"path", "f"}, {"app_id", "a"}, {"max_bytes", 3}}, stored,
       failure("management_failed", "file snapshot too large"), 0},
      {"upload error", good, [](const BlobUpload&) -> Uploaded { return std::unexpected("blob upload failed: HTTP 500"); },
       failure("management_failed", "blob upload failed: HTTP 500"), 1},
      {"blob of another hash", good,
       [&](const BlobUpload& u) -> Uploaded { return SnapshotBlob{other, u.byte_size, "t", nullptr}; },
       failure("management_failed", "blob receipt mismatch"), 1},
      {"blob of another size", good,
       [](const BlobUpload& u) -> Uploaded { return SnapshotBlob{u.sha256, u.byte_size + 1, "t", nullptr}; },
       failure("management_failed", "blob receipt mismatch"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh uploader per case, so calls.size() counts only this case's uploads.
    auto uploader = std::make_shared<FakeUploader>();
    uploader->answer = c.answer;
    Shutdown shutdown;
    EXPECT_EQ(run_snapshot(uploader, dir(), c.params, shutdown), c.outcome);
    EXPECT_EQ(uploader->calls.size(), c.uploads);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SnapshotTest, WithoutUploaderTheTransportIsNotConfigured) {
  test_support::write_file(at("f"), "content");
  Shutdown shutdown;
  // A null uploader fails with this message, and no staging directory is left.
  EXPECT_EQ(run_snapshot(nullptr, dir(), {{"path", "f"}, {"app_id", "a"}}, shutdown),
            failure("management_failed", "file snapshot transport is not configured"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnapshotTest, StopBeforeTheUploadSendsNothing) {
  test_support::write_file(at("f"), "content");
  auto uploader = std::make_shared<FakeUploader>();
  Shutdown shutdown;
  // The stop is requested before the operation starts.
  shutdown.request();
  EXPECT_EQ(run_snapshot(uploader, dir(), {{"path", "f"}, {"app_id", "a"}}, shutdown),
            failure("management_failed", "Computer stopped"));
  // Nothing reaches the uploader once the stop has been seen, and staging is cleaned up either
  // way.
  EXPECT_TRUE(uploader->calls.empty());
  EXPECT_TRUE(leftovers().empty());

}

TEST_F(SnapshotTest, StopSignalWithoutOwnerEndsTheUpload) {
  // Nobody is left to request the stop: an upload that never answers must not
  // hold the operation forever.
  test_support::write_file(at("f"), "content");
  auto uploader = std::make_shared<FakeUploader>();
  uploader->hang = true;
  // The Shutdown is built in place so it can be destroyed while its subscription lives on.
  std::optional<Shutdown> gone(std::in_place);
  auto subscription = gone->subscribe();
  // Destroys the only Shutdown, leaving a subscription whose source is gone.
  gone.reset();
  // The uploader hangs and run_async blocks until the outcome arrives. Returning at all shows that
  // a vanished Shutdown counts as a stop.
  EXPECT_EQ(test_support::run_async(file_snapshot(uploader, dir(), {{"path", "f"}, {"app_id", "a"}}, subscription)),
            failure("management_failed", "Computer stopped"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnapshotTest, StopDuringTheUploadEndsItAsComputerStopped) {
  test_support::write_file(at("f"), test_support::sample_bytes(10'000));
  auto uploader = std::make_shared<FakeUploader>();
  uploader->hang = true;
  Shutdown shutdown;
  asio::io_context io;
  // A dedicated io_context lets the test step the operation and act between steps. outcome exposes
  // done and value.
  auto outcome = test_support::spawn_recorded(io, [&] {
    return file_snapshot(uploader, dir(), {{"path", "f"}, {"app_id", "a"}}, shutdown.subscribe());
  });
  // A call to the uploader means staging has finished and the upload is in progress.
  ASSERT_TRUE(test_support::run_until(io, [&] { return uploader->calls.size() == 1; }));
  // During the upload, exactly one staging directory exists.
  EXPECT_EQ(leftovers().size(), 1u);
  shutdown.request();
  ASSERT_TRUE(test_support::run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value.has_value());
  // A stop gives a normal failed outcome, unlike the cancellation in the next test.
  EXPECT_EQ(*outcome->value, failure("management_failed", "Computer stopped"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnapshotTest, CancelledSnapshotStillRemovesItsStaging) {
  test_support::write_file(at("f"), test_support::sample_bytes(10'000));
  auto uploader = std::make_shared<FakeUploader>();
  uploader->hang = true;
  Shutdown shutdown;
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto outcome = test_support::spawn_recorded(
      io, [&] { return file_snapshot(uploader, dir(), {{"path", "f"}, {"app_id", "a"}}, shutdown.subscribe()); },
      cancel.slot());
  ASSERT_TRUE(test_support::run_until(io, [&] { return uploader->calls.size() == 1; }));
  // Terminal cancellation goes through the slot bound to the operation, not through Shutdown.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(test_support::run_until(io, [&] { return outcome->done; }));
  // A cancelled operation produces no outcome value, unlike a stop.
  EXPECT_FALSE(outcome->value.has_value());
  // Removed on the blocking pool, so not necessarily at once.
  EXPECT_TRUE(test_support::run_until(io, [&] { return leftovers().empty(); }));
}

TEST_F(SnapshotTest, CancelledWhileStagingLeavesNothing) {
  // Whichever step the cancellation meets (the copy on the blocking pool or
  // the upload after it), the staging directory goes.
  test_support::write_file(at("f"), test_support::sample_bytes(16 * 1024 * 1024));
  auto uploader = std::make_shared<FakeUploader>();
  uploader->hang = true;
  Shutdown shutdown;
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto outcome = test_support::spawn_recorded(
      io, [&] { return file_snapshot(uploader, dir(), {{"path", "f"}, {"app_id", "a"}}, shutdown.subscribe()); },
      cancel.slot());
  // The staging directory appearing is the only sign of progress waited for, so the cancel can
  // fall in the copy or in the upload.
  ASSERT_TRUE(test_support::run_until(io, [&] { return !leftovers().empty(); }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(test_support::run_until(io, [&] { return outcome->done; }));
  EXPECT_FALSE(outcome->value.has_value());
  // The directory must go whichever step the cancel interrupted.
  EXPECT_TRUE(test_support::run_until(io, [&] { return leftovers().empty(); }));
}

}  // namespace
