// Management requests end to end: the service's UI asks the real tavik-link,
// through a real tavik-devserver, to list, search, stat, find, write and
// snapshot, and reads the answers the Computer posts back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;

// Before each test, builds a project under the enrolled user home with a .gitignore that ignores
// *.log, then starts serving; each test sends requests and reads back the outcomes.
class ManagementRequests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    std::filesystem::create_directories(project_ + "/src");
    // file9 and file10 test the listing order, the two notes files test search at top level and in
    // src/, and build.log tests that ignored files are not searched.
    for (const char* name : {"file9", "file10", "notes.md", "src/notes-old.md", "build.log"}) {
      // Each file holds its own name followed by a newline; the read and conditional-write checks
      // rely on this.
      test_support::write_file(project_ + "/" + name, std::string(name) + "\n");
    }
    test_support::write_file(project_ + "/.gitignore", "*.log\n");
    // Serving starts only after the files exist.
    computer_ = test_support::serve(home_);
    ASSERT_TRUE(computer_->wait_for_err("is serving")) << computer_->err();
  }

  // Every test must end with the Computer exiting 0 on SIGTERM.
  void TearDown() override {
    computer_->signal(SIGTERM);
    EXPECT_EQ(computer_->wait().exit_status, 0);
  }

  // Sends one request and waits for the outcome the Computer posts for it.
  json request(const std::string& operation, const json& params, std::string working_directory = "") {
    // Relative paths resolve against the project unless a test passes another directory.
    if (working_directory.empty()) working_directory = project_;
    // Ids are unique within one test: request-1, request-2, and so on.
    const std::string id = "request-" + std::to_string(++sent_);
    json outcome = test_support::send_management_request(server_, home_.computer_id, id, operation, working_directory, params);
    // A null outcome means no answer arrived, and the Computer's stderr is shown to help find out
    // why.
    if (outcome.is_null()) ADD_FAILURE() << "no answer to " << operation << ":\n" << computer_->err();
    return outcome;
  }

  static std::vector<std::string> names(const json& entries) {
    std::vector<std::string> found;
    for (const json& entry : entries) found.push_back(entry["name"]);
    return found;
  }

  // The fields are ordered so that each is built after the ones its initializer uses: server_,
  // then home_, then project_.
  DevServer server_;
  EnrolledHome home_{server_};
  std::string project_ = home_.user_home + "/project";
  std::unique_ptr<test_support::BackgroundProcess> computer_;
  int sent_ = 0;
};

TEST_F(ManagementRequests, ListSearchAndReadTheProject) {
  json listed = request("files-list", {{"kind", "file"}});
  ASSERT_EQ(listed["status"], "completed") << listed.dump();
  EXPECT_EQ(listed["result"]["directory"], project_);
  // A listing is in lowercase byte order, hidden files included.
  EXPECT_EQ(names(listed["result"]["entries"]),
            (std::vector<std::string>{".gitignore", "build.log", "file10", "file9", "notes.md"}));

  json found = request("files-search", {{"query", "notes"}});
  ASSERT_EQ(found["status"], "completed") << found.dump();
  // Search finds the copy in src/ as well and returns bare names; build.log is excluded by the
  // .gitignore.
  EXPECT_EQ(names(found["result"]["matches"]), (std::vector<std::string>{"notes.md", "notes-old.md"}));
  json ignored = request("files-search", {{"query", "build"}});
  EXPECT_TRUE(ignored["result"]["matches"].empty()) << ignored.dump();

  EXPECT_EQ(request("file-read", {{"path", "notes.md"}}),
            (json{{"result", {{"content", "notes.md\n"}, {"truncated", false}}}, {"status", "completed"}}));
  // A working directory that does not exist answers with ENOENT.
  EXPECT_EQ(request("current-directory", json::object(), project_ + "/missing")["error"]["code"], "ENOENT");
  EXPECT_EQ(request("files-delete", json::object())["error"]["code"], "invalid_request");
}

TEST_F(ManagementRequests, StatFindWriteAndSnapshot) {
  json stat = request("file-stat", {{"path", "notes.md"}});
  ASSERT_EQ(stat["status"], "completed") << stat.dump();
  EXPECT_EQ(stat["result"]["type"], "file");
  // The identity can be null, and the moved file is looked up only when stat reports one.
  if (!stat["result"]["identity"].is_null()) {
    std::filesystem::rename(project_ + "/notes.md", project_ + "/src/moved.md");
    json moved = request("file-find", {{"path", "."}, {"identity", stat["result"]["identity"]}});
    ASSERT_EQ(moved["status"], "completed") << moved.dump();
    EXPECT_EQ(moved["result"]["path"], project_ + "/src/moved.md");
  }

  json stale = request("file-write-atomic",
                       {{"path", "file9"}, {"content", "new\n"}, {"mode", "conditional-replace"}, {"expected_content", "old\n"}});
  EXPECT_EQ(stale["error"]["code"], "file_conflict") << stale.dump();
  EXPECT_EQ(test_support::read_file(project_ + "/file9"), "file9\n");
  json written = request("file-write-atomic", {{"path", "file9"},
                                               {"content", "new\n"},
                                               {"mode", "conditional-replace"},
                                               {"expected_content", "file9\n"}});
  EXPECT_EQ(written["status"], "completed") << written.dump();
  EXPECT_EQ(test_support::read_file(project_ + "/file9"), "new\n");

  // The snapshot's blob hash must appear among the blobs the server holds.
  json snapshot = request("file-snapshot", {{"path", "file10"}, {"app_id", "app-1"}});
  ASSERT_EQ(snapshot["status"], "completed") << snapshot.dump();
  json blobs = server_.op("GET", "/operator/blobs");
  EXPECT_NE(blobs.dump().find(snapshot["result"]["blob_hash"].get<std::string>()), std::string::npos)
      << snapshot.dump() << "\n" << blobs.dump();
}

}  // namespace
