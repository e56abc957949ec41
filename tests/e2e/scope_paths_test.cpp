// A scope end to end: the real tavik-link, confined to allowed folders by
// `scope add`, serves a real tavik-devserver; tool invocations and
// management requests that reach outside, or change a read-only folder,
// fail with the scope's message, and those inside work.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"
#include "platform/beneath.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;
namespace fs = std::filesystem;

// Runs the link binary to completion with HOME=/nonexistent in its environment. The scope commands
// are given the Computer home through --home.
test_support::ProcessOutcome tavik(const std::vector<std::string>& args) {
  return test_support::run_process(test_support::ProcessRequest{TAVIK_LINK_BIN, args, {"HOME=/nonexistent"}, {}});
}

class ScopePaths : public testing::Test {
 protected:
  void SetUp() override {
    // Skips the fixture's tests instead of failing them on kernels that lack openat2.
    if (!computer::platform::openat2_available()) GTEST_SKIP() << "the kernel has no openat2 (RESOLVE_BENEATH)";
    ASSERT_TRUE(server_.started());
    for (const std::string& dir : {work_, notes_, secret_}) fs::create_directories(dir);
    test_support::write_file(secret_ + "/key", "SECRET\n");
    test_support::write_file(notes_ + "/todo.txt", "notes\n");
    test_support::write_file(work_ + "/a.txt", "one\n");
    // An absolute symlink inside work that points into secret. The absolute-link and write-link
    // cases check that following it counts as leaving the scope.
    fs::create_symlink(secret_ + "/key", work_ + "/absolute-link");
    // Two allowed folders, with notes read-only. outside_ lists them in the order added here: work
    // first, then notes marked "(read-only)".
    auto added = tavik({"scope", "add", work_, "--home", home_.home});
    ASSERT_EQ(added.exit_status, 0) << added.err;
    auto read_only = tavik({"scope", "add", "--read-only", notes_, "--home", home_.home});
    ASSERT_EQ(read_only.exit_status, 0) << read_only.err;
    outside_ = "outside the allowed folders: " + work_ + ", " + notes_ + " (read-only)";

    // The scope is written before the Computer starts, and StartLogsTheScope expects it in the
    // start log.
    computer_ = test_support::serve(home_);
    ASSERT_TRUE(computer_->wait_for_err("is serving")) << computer_->err();
  }

  // A fixture whose SetUp skipped or failed before serving has no process. A running one must exit
  // 0 on SIGTERM.
  void TearDown() override {
    if (!computer_) return;
    computer_->signal(SIGTERM);
    EXPECT_EQ(computer_->wait().exit_status, 0);
  }

  // Enqueues one invocation and waits for its settlement. Returns the outcome object, or null
  // after recording a failure that includes the Computer's stderr.
  json tool(const std::string& id, const std::string& name, const std::string& directory, const json& args) {
    server_.enqueue_event(home_.computer_id, invocation(home_, id, name, directory, args));
    json kept = test_support::wait_for_settlements(server_, {id});
    if (!kept.contains(id)) {
      ADD_FAILURE() << "no settlement for " << id << ":\n" << computer_->err();
      return nullptr;
    }
    return kept[id]["body"]["outcome"];
  }

  // Ids run request-1, request-2 and so on, one per call, through sent_. The directory is work_,
  // so relative paths resolve against work.
  json request(const std::string& operation, const json& params) {
    const std::string id = "request-" + std::to_string(++sent_);
    json outcome = test_support::send_management_request(server_, home_.computer_id, id, operation, work_, params);
    if (outcome.is_null()) ADD_FAILURE() << "no answer to " << operation << ":\n" << computer_->err();
    return outcome;
  }

  DevServer server_;
  EnrolledHome home_{server_};
  // canonical resolves any symlinks in the temporary directory's path, so the expected messages
  // use the same resolved paths as the scope.
  std::string work_ = fs::canonical(home_.dir.path()).string() + "/user/work";
  std::string notes_ = fs::canonical(home_.dir.path()).string() + "/user/notes";
  std::string secret_ = fs::canonical(home_.dir.path()).string() + "/user/secret";
  std::string outside_;
  std::unique_ptr<test_support::BackgroundProcess> computer_;
  int sent_ = 0;
};

TEST_F(ScopePaths, StartLogsTheScope) {
  EXPECT_TRUE(computer_->wait_for_err("computer scope: " + work_ + ", " + notes_ + " (read-only)")) << computer_->err();
}

TEST_F(ScopePaths, ToolEscapesFailAndInsideWorks) {
  const std::string read = "computer.Directory.read_file";
  const std::string write = "computer.Directory.write_file";
  const std::string patch = "computer.Directory.apply_patch";
  struct Case {
    std::string name;
    std::string tool;
    std::string directory;
    json args;
    std::string error;
  };
  // Escapes through "..", through the absolute symlink, by an absolute path and by a patch that
  // adds ../secret/p, plus writes and patches into the read-only folder. Every one must end with
  // exactly the scope's error and status.
  const std::vector<Case> refused{
      {"dotdot", read, work_, {{"path", "../secret/key"}}, outside_},
      {"absolute-link", read, work_, {{"path", "absolute-link"}}, outside_},
      {"write-out", write, work_, {{"path", secret_ + "/planted"}, {"content", "x"}}, outside_},
      {"write-link", write, work_, {{"path", "absolute-link"}, {"content", "PWNED"}}, outside_},
      {"write-read-only", write, notes_, {{"path", "todo.txt"}, {"content", "x"}}, "read-only folder: " + notes_},
      {"patch-read-only", patch, notes_,
       {{"patch", "*** Begin Patch\n*** Update File: todo.txt\n@@\n-notes\n+x\n*** End Patch\n"}},
       "read-only folder: " + notes_},
      {"patch-out", patch, work_, {{"patch", "*** Begin Patch\n*** Add File: ../secret/p\n+x\n*** End Patch\n"}},
       outside_},
  };
  for (const Case& c : refused) {
    json outcome = tool(c.name, c.tool, c.directory, c.args);
    EXPECT_EQ(outcome, json({{"error", c.error}, {"status", "error"}})) << c.name;
  }
  // The refused writes changed nothing on disk.
  EXPECT_EQ(test_support::read_file(secret_ + "/key"), "SECRET\n");
  EXPECT_EQ(test_support::read_file(notes_ + "/todo.txt"), "notes\n");
  EXPECT_FALSE(fs::exists(secret_ + "/planted"));
  EXPECT_FALSE(fs::exists(secret_ + "/p"));

  EXPECT_EQ(tool("read-in", read, work_, {{"path", "a.txt"}})["result"]["value"], "one\n");
  // A read-only folder still serves reads, even to an invocation whose directory is work.
  EXPECT_EQ(tool("read-notes", read, work_, {{"path", notes_ + "/todo.txt"}})["result"]["value"], "notes\n");
  EXPECT_EQ(tool("write-in", write, work_, {{"path", "b.txt"}, {"content", "two"}})["status"], "completed");
  EXPECT_EQ(test_support::read_file(work_ + "/b.txt"), "two");
  json patched = tool("patch-in", patch, work_,
                      {{"patch", "*** Begin Patch\n*** Update File: a.txt\n@@\n-one\n+uno\n*** End Patch\n"}});
  EXPECT_EQ(patched["status"], "completed") << patched.dump();
  EXPECT_EQ(test_support::read_file(work_ + "/a.txt"), "uno\n");
}

TEST_F(ScopePaths, ManagementEscapesFailAndInsideWorks) {
  struct Case {
    std::string operation;
    json params;
    std::string message;
  };
  // The same limits apply to management operations. Each refusal carries code EACCES and the
  // scope's message.
  const std::vector<Case> refused{
      {"file-read", {{"path", "../secret/key"}}, outside_},
      {"files-list", {{"path", secret_}}, outside_},
      {"files-search", {{"path", secret_}, {"query", "key"}}, outside_},
      {"directory-check", {{"path", "absolute-link"}}, outside_},
      {"file-stat", {{"path", secret_ + "/key"}}, outside_},
      {"file-read-complete", {{"path", "../secret/key"}, {"max_bytes", 100}}, outside_},
      {"file-write-atomic", {{"path", notes_ + "/todo.txt"}, {"content", "x"}, {"mode", "replace"}},
       "read-only folder: " + notes_},
      {"file-write-atomic", {{"path", secret_ + "/w"}, {"content", "x"}, {"mode", "create"}}, outside_},
      {"directory-create", {{"path", notes_ + "/d"}}, "read-only folder: " + notes_},
  };
  for (const Case& c : refused) {
    json outcome = request(c.operation, c.params);
    EXPECT_EQ(outcome["status"], "error") << c.operation << " " << outcome.dump();
    EXPECT_EQ(outcome["error"]["code"], "EACCES") << c.operation << " " << outcome.dump();
    EXPECT_EQ(outcome["error"]["message"], c.message) << c.operation << " " << outcome.dump();
  }
  EXPECT_FALSE(fs::exists(secret_ + "/w"));
  EXPECT_EQ(test_support::read_file(notes_ + "/todo.txt"), "notes\n");

  // The control cases: listing, reading and creating inside work all complete.
  json listed = request("files-list", {{"path", "."}});
  EXPECT_EQ(listed["status"], "completed") << listed.dump();
  json read = request("file-read", {{"path", "a.txt"}});
  EXPECT_EQ(read["result"]["content"], "one\n") << read.dump();
  json written = request("file-write-atomic", {{"path", "c.txt"}, {"content", "three"}, {"mode", "create"}});
  EXPECT_EQ(written["status"], "completed") << written.dump();
  EXPECT_EQ(test_support::read_file(work_ + "/c.txt"), "three");
}

}  // namespace

namespace {

// Commands on the scope, through the real binary.
TEST(ScopeCommand, AddRefusesTheHomeAndFoldersAroundOrInsideOthers) {
  test_support::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  const std::string home = root + "/home";
  fs::create_directories(root + "/projects/app");
  fs::create_directories(root + "/home/inner");
  test_support::write_file(root + "/file", "x");

  struct Case {
    std::vector<std::string> args;
    std::string message;  // a part of the refusal
  };
  // projects is allowed first, so the duplicate and nested cases below have a folder to collide
  // with.
  ASSERT_EQ(tavik({"scope", "add", root + "/projects", "--home", home}).exit_status, 0);
  // Refused: a parent of the Computer home, a folder inside it, a duplicate, a folder nested in an
  // allowed one, a plain file, a missing path, removing a folder not in the scope, and an unknown
  // option.
  const std::vector<Case> refused{
      {{"scope", "add", root, "--home", home}, "holds the Computer home"},
      {{"scope", "add", root + "/home/inner", "--home", home}, "lies inside the Computer home"},
      {{"scope", "add", root + "/projects", "--home", home}, "is already an allowed folder"},
      {{"scope", "add", root + "/projects/app", "--home", home}, "lies inside the allowed folder"},
      {{"scope", "add", root + "/file", "--home", home}, "not a directory"},
      {{"scope", "add", root + "/missing", "--home", home}, "No such file or directory"},
      {{"scope", "remove", root + "/elsewhere", "--home", home}, "is not an allowed folder"},
      {{"scope", "add", "--force", root, "--home", home}, "unknown scope add option: --force"},
  };
  for (const Case& c : refused) {
    auto result = tavik(c.args);
    // args[2] is the path or option under test, which labels a failing case.
    EXPECT_EQ(result.exit_status, 1) << c.args[2];
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  auto listed = tavik({"scope", "list", "--home", home});
  // The refusals left the scope exactly as it was: one folder.
  EXPECT_EQ(listed.out, "allowed folders:\n  " + root + "/projects\n");
  auto removed = tavik({"scope", "remove", root + "/projects", "--home", home});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  auto empty = tavik({"scope", "list", "--home", home});
  // Once the last folder is removed, the list says that nothing is confined.
  EXPECT_NE(empty.out.find("nothing is confined"), std::string::npos) << empty.out;
}

}  // namespace

namespace {

// A damaged scope file stops the start instead of serving unconfined.
TEST(ScopeStart, DamagedScopeFileRefusesToServe) {
  DevServer server;
  ASSERT_TRUE(server.started());
  EnrolledHome home(server);
  const std::string file = home.home + "/scope.json";
  // A relative folder path makes the scope file invalid even though it is well-formed JSON.
  test_support::write_file(file, R"({"folders":[{"path":"not/absolute"}]})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto computer = test_support::serve(home);
  auto ended = computer->wait();
  // The start fails with exit 1 and names the file, rather than serving without confinement.
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_NE(computer->err().find(file + ": not a valid scope file"), std::string::npos) << computer->err();
}

}  // namespace
