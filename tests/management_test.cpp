// The management dispatcher's own checks and operations, on real directories.
#include "management.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_async.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// Wraps the operation in a request with a fixed id and waits, through run_async, for
// execute_admitted on the shared dispatcher; it returns the JSON response.
class ManagementTest : public testing::Test {
 protected:
  json execute(const std::string& operation, const std::string& working_directory, json params = json::object()) {
    computer::protocol::ManagementRequest request{"request-1", operation, working_directory, std::move(params)};
    return test_support::run_async(
        computer::management::ManagementDispatcher::execute_admitted(dispatcher_, request, std::nullopt));
  }

  test_support::TempDir temp_;
  std::shared_ptr<computer::management::ManagementDispatcher> dispatcher_ =
      computer::management::ManagementDispatcher::create();
};

// Every request must come back with status error and the expected code. Relative paths in params
// resolve against the working directory, as the ENOTDIR message for file.txt shows.
TEST_F(ManagementTest, RequestsAreCheckedBeforeTheyRun) {
  const std::string dir = temp_.path();
  test_support::write_file(dir + "/file.txt", "text\n");
  struct Case {
    std::string name;
    std::string operation;
    std::string working_directory;
    json params;
    std::string code;
    std::string message;  // empty: only the code is checked
  };
  // System failures come back under their errno name as the code, other check failures as
  // management_failed, and an unknown operation as invalid_request.
  const std::vector<Case> cases = {
      {"unknown operation", "files-delete", dir, json::object(), "invalid_request",
       "unknown management operation: files-delete"},
      {"relative working directory", "current-directory", "relative", json::object(), "management_failed", ""},
      {"missing working directory", "current-directory", dir + "/missing", json::object(), "ENOENT", ""},
      {"directory check without path", "directory-check", dir, json::object(), "management_failed",
       "directory path is required"},
      {"directory check of a file", "directory-check", dir, json{{"path", "file.txt"}}, "ENOTDIR",
       "not a directory: " + dir + "/file.txt"},
      {"directory check of nothing", "directory-check", dir, json{{"path", "nothing"}}, "ENOENT", ""},
      {"read without path", "file-read", dir, json::object(), "management_failed", "file path is required"},
      {"empty path", "file-read", dir, json{{"path", ""}}, "management_failed", ""},
      {"read of nothing", "file-read", dir, json{{"path", "nothing"}}, "ENOENT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json outcome = execute(c.operation, c.working_directory, c.params);
    ASSERT_EQ(outcome["status"], "error") << outcome.dump();
    EXPECT_EQ(outcome["error"]["code"], c.code) << outcome.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(outcome["error"]["message"], c.message);
    }
  }
}

// A successful response must equal protocol::completed wrapped around the operation's result.
TEST_F(ManagementTest, OperationsAnswerTheirResults) {
  const std::string dir = temp_.path();
  test_support::write_file(dir + "/notes.txt", "hello\n");
  std::filesystem::create_directories(dir + "/sub");
  EXPECT_EQ(execute("current-directory", dir), computer::protocol::completed(json{{"currentDirectory", dir}}));
  EXPECT_EQ(execute("directory-check", dir, json{{"path", "sub"}}),
            computer::protocol::completed(json{{"directory", dir + "/sub"}}));
  EXPECT_EQ(execute("file-read", dir, json{{"path", "notes.txt"}}),
            computer::protocol::completed(json{{"content", "hello\n"}, {"truncated", false}}));

  // The single-file operations run in their own modules.
  json written = execute("file-write-atomic", dir, json{{"path", "new.txt"}, {"content", "new\n"}, {"mode", "create"}});
  ASSERT_EQ(written["status"], "completed") << written.dump();
  EXPECT_EQ(written["result"]["type"], "file");
  // conditional-replace whose expected_content differs from the file's actual content is refused
  // with file_conflict.
  json stale = execute("file-write-atomic", dir,
                       json{{"path", "new.txt"}, {"content", "x"}, {"mode", "conditional-replace"}, {"expected_content", "old"}});
  EXPECT_EQ(stale["error"]["code"], "file_conflict") << stale.dump();
  EXPECT_EQ(execute("file-read-complete", dir, json{{"path", "new.txt"}, {"max_bytes", 100}}),
            computer::protocol::completed(json{{"content", "new\n"}}));
  // file-stat on a missing path completes with a null result instead of an error.
  EXPECT_EQ(execute("file-stat", dir, json{{"path", "missing"}}), computer::protocol::completed(nullptr));
}

}  // namespace
