// File snapshots through the HTTP uploader against the real dev server: what
// the server stored, that content it holds is never sent again, the upload's
// failures, and a stop in the middle of an upload.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "management/snapshot.h"
#include "management/snapshot_staging.h"
#include "sha256.h"
#include "shutdown.h"
#include "support/devserver.h"
#include "support/io_driver.h"
#include "support/run_async.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using computer::Shutdown;
using computer::http_client::ComputerHttpClient;
using computer::management::snapshot::file_snapshot;
using computer::management::snapshot::http_uploader;
using computer::management::snapshot::kStagingPrefix;
using computer::management::snapshot::SnapshotUploader;
using nlohmann::json;
using test_support::DevServer;
using test_support::TempDir;

// Every upload failure here has the same code, so only the message varies.
json failure(const std::string& message) {
  return {{"error", {{"code", "management_failed"}, {"message", message}, {"retryable", false}}},
          {"status", "error"}};
}

// A dev server with one computer, the runtime's uploader for it, and a
// staging directory of this test's own (TMPDIR).
class SnapshotUpload : public ::testing::Test {
 protected:
  SnapshotUpload() {
    // Registers a computer with the dev server, then builds the runtime's HTTP client with its
    // credential and wraps it as the uploader.
    auto identity = server_.add_computer("computer-1", "credential-1");
    auto client = ComputerHttpClient::create(server_.url(), identity.credential);
    EXPECT_TRUE(client.has_value());
    uploader_ = http_uploader(*client);
  }
  void SetUp() override {
    // Same TMPDIR redirection as in the staging tests, so staging directories land in
    // staging_root_.
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
    ::setenv("TMPDIR", staging_root_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  json snapshot(const json& params) {
    // Runs one snapshot to completion through the real uploader, with shutdown_ as its stop
    // source.
    return test_support::run_async(file_snapshot(uploader_, work_.path(), params, shutdown_.subscribe()));
  }
  // Counts the requests the dev server recorded for that endpoint since its log was last cleared.
  std::size_t count(const std::string& endpoint) const { return server_.requests(endpoint).size(); }
  std::string stored(const std::string& digest) const {
    // Reads the stored blob through the server's operator API. A status other than 200 means the
    // digest was never stored.
    auto answer = server_.send({"GET", "/operator/blobs/" + digest, {}, {}});
    EXPECT_EQ(answer.status, 200u) << digest;
    return answer.body;
  }
  bool no_leftovers() const {
    for (const auto& entry : fs::directory_iterator(staging_root_.path())) {
      if (entry.path().filename().string().starts_with(kStagingPrefix)) return false;
    }
    return true;
  }
  std::string at(const std::string& name) const { return work_ / name; }

  DevServer server_;
  std::shared_ptr<SnapshotUploader> uploader_;
  Shutdown shutdown_;
  TempDir work_;
  TempDir staging_root_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(SnapshotUpload, StoresTheFileOnceAndFindsItAvailableAfterwards) {
  // 2 MiB plus 77 bytes, an odd size, so the body does not end on a round boundary.
  const std::string content = test_support::sample_bytes(2 * 1024 * 1024 + 77);
  test_support::write_file(at("model.bin"), content);
  const std::string digest = computer::sha256_hex(content);
  // The media type here is the server's answer, unlike the fake uploader's text/plain.
  const json completed = {{"result",
                           {{"blob_hash", digest},
                            {"filename", "model.bin"},
                            {"path", at("model.bin")},
                            {"byte_size", content.size()},
                            {"media_type", "application/octet-stream"},
                            {"properties", {{"app_id", "app-3"}}},
                            {"kind", "file"}}},
                          {"status", "completed"}};

  EXPECT_EQ(snapshot({{"path", "model.bin"}, {"app_id", "app-3"}}), completed);
  EXPECT_TRUE(stored(digest) == content) << "the server stored other bytes";
  EXPECT_EQ(server_.op("GET", "/operator/blobs")["blobs"],
            json::array({{{"hash", digest},
                          {"size", content.size()},
                          {"media_type", "application/octet-stream"},
                          {"properties", {{"app_id", "app-3"}}}}}));
  // The prepare request declares app_id, digest and size before any bytes are sent.
  const json prepare = server_.requests("prepare-blob").at(0);
  EXPECT_EQ(prepare["json"], (json{{"app_id", "app-3"}, {"sha256", digest}, {"byte_size", content.size()}}));
  EXPECT_EQ(count("blob-upload"), 1u);
  EXPECT_TRUE(no_leftovers());

  // "available": the same content is described again without a second upload.
  EXPECT_EQ(snapshot({{"path", "model.bin"}, {"app_id", "app-3"}}), completed);
  // The second run prepares again but uploads nothing, because the server reports the content as
  // already held, and the outcome is identical.
  EXPECT_EQ(count("prepare-blob"), 2u);
  EXPECT_EQ(count("blob-upload"), 1u);
  EXPECT_TRUE(no_leftovers());
}

TEST_F(SnapshotUpload, DirectoryOf250EntriesIsStoredAsATruncatedManifest) {
  fs::create_directory(at("many"));
  // Names f1000 … f1249 all have the same length, so byte order equals number order and the first
  // 200 kept are f1000 … f1199.
  for (int i = 0; i < 250; ++i) test_support::write_file(at("many/f" + std::to_string(1000 + i)), "abc");

  json outcome = snapshot({{"path", "many"}, {"app_id", "app"}});
  ASSERT_EQ(outcome["status"], "completed") << outcome.dump();
  EXPECT_EQ(outcome["result"]["kind"], "directory");
  EXPECT_EQ(outcome["result"]["filename"], "many.json");
  json manifest = json::parse(stored(outcome["result"]["blob_hash"]));
  EXPECT_EQ(manifest["truncated"], true);
  ASSERT_EQ(manifest["entries"].size(), 200u);
  EXPECT_EQ(manifest["entries"][0], (json{{"name", "f1000"}, {"type", "file"}, {"size", 3}}));
  EXPECT_EQ(manifest["entries"][199]["name"], "f1199");
  // Parsing reorders keys but keeps their content, so the compact dump has the same length as the
  // stored manifest.
  EXPECT_EQ(outcome["result"]["byte_size"], manifest.dump().size());
  EXPECT_TRUE(no_leftovers());
}

TEST_F(SnapshotUpload, ServerFailuresBecomeFailedOutcomes) {
  test_support::write_file(at("f"), test_support::sample_bytes(50'000));
  const std::string other = computer::sha256_hex("other");
  struct Case {
    const char* name;
    json fault;
    json outcome;
    std::size_t uploads;
  };
  const std::vector<Case> cases = {
      {"prepare refused", {{"kind", "respond"}, {"endpoint", "prepare-blob"}, {"status", 503}},
       failure("blob prepare failed: HTTP 503"), 0},
      {"upload refused", {{"kind", "respond"}, {"endpoint", "blob-upload"}, {"status", 500}},
       failure("blob upload failed: HTTP 500"), 1},
      {"receipt of another blob",
       {{"kind", "respond"},
        {"endpoint", "blob-upload"},
        {"status", 200},
        {"body", {{"hash", other}, {"size", 50'000}, {"media_type", "x"}, {"properties", json::object()}}}},
       failure("blob receipt mismatch"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the request log so that count("blob-upload") reflects this case only.
    server_.op("DELETE", "/operator/requests");
    // Each fault makes the server answer that endpoint with the given status, or body, instead of
    // handling it.
    server_.add_fault(c.fault);
    EXPECT_EQ(snapshot({{"path", "f"}, {"app_id", "app"}}), c.outcome);
    EXPECT_EQ(count("blob-upload"), c.uploads);
    EXPECT_TRUE(no_leftovers());
    // Clears faults so the next case starts from a normal server.
    server_.clear_faults();
  }
}

TEST_F(SnapshotUpload, StopDuringAnUploadEndsItAsComputerStopped) {
  test_support::write_file(at("f"), test_support::sample_bytes(1024 * 1024));
  // The server takes the upload and holds back its answer.
  server_.add_fault({{"kind", "delay"}, {"endpoint", "blob-upload"}, {"delay_ms", 60000}});
  asio::io_context io;
  auto outcome = test_support::spawn_recorded(io, [&] {
    return file_snapshot(uploader_, work_.path(), {{"path", "f"}, {"app_id", "app"}}, shutdown_.subscribe());
  });
  // The server has received the upload, so the stop lands while the upload waits for its answer.
  ASSERT_TRUE(test_support::run_until(io, [&] { return count("blob-upload") == 1; }));
  shutdown_.request();
  ASSERT_TRUE(test_support::run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value.has_value());
  // The stop ends the upload as "Computer stopped" without waiting for the delayed answer, and
  // staging is removed.
  EXPECT_EQ(*outcome->value, failure("Computer stopped"));
  EXPECT_TRUE(no_leftovers());
}

}  // namespace
