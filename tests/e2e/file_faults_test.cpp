// Files under a full disk and I/O errors: the real tavik-link serves
// write_file and apply_patch with the fault shim preloaded, failing writes,
// flushes or renames of the files it works on. A failed replacement leaves
// every file as it was and no temporary behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"
#include "sys_error.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;
using test_support::wait_for_settlements;
namespace fs = std::filesystem;

struct Fault {
  const char* op;             // TAVIK_FAULT_OP
  int error;                  // the errno injected
  const char* error_name;     // TAVIK_FAULT_ERRNO
  const char* after_bytes;    // TAVIK_FAULT_AFTER_BYTES, or "" for every call
  bool replaced;              // the fault comes after the rename: the new content is in place
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.op << " " << fault.error_name << (*fault.after_bytes != '\0' ? " after " : "")
       << fault.after_bytes;
}

// Every regular file under `root`, by path relative to it, with its content.
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    found[fs::relative(entry.path(), root).string()] = test_support::read_file(entry.path());
  }
  return found;
}

// `lines` numbered lines of about 100 bytes each.
std::string numbered_text(int lines, const std::string& tag) {
  std::string text;
  for (int k = 1; k <= lines; ++k) {
    text += tag + " line " + std::to_string(k) + " " + std::string(80, 'a' + k % 26) + "\n";
  }
  return text;
}

class FileFaults : public testing::TestWithParam<Fault> {};

TEST_P(FileFaults, AFailedReplacementLeavesEveryFileAsItWas) {
  const Fault& fault = GetParam();
  DevServer server;
  ASSERT_TRUE(server.started());
  EnrolledHome home{server};
  const std::string work = home.user_home + "/work";
  const std::string report = home.dir / "faults.log";

  // Every new content is larger than the 4 KiB a full disk lets through.
  fs::create_directories(work);
  const std::string old_big = numbered_text(1'000, "old");  // about 100,000 bytes
  const std::string new_big = numbered_text(1'000, "new");
  test_support::write_file(work + "/big.txt", old_big);
  test_support::write_file(work + "/update.txt", old_big);
  test_support::write_file(work + "/source.txt", old_big);
  const auto before = files_under(work);

  std::vector<std::string> environment{"HOME=" + home.user_home, "HOSTNAME=test-mac",
                                       "TAVIK_COMPUTER_NO_TRAY=1",
                                       std::string("LD_PRELOAD=") + TAVIK_FAULT_SHIM,
                                       std::string("TAVIK_FAULT_OP=") + fault.op,
                                       "TAVIK_FAULT_PATH=" + work + "/",
                                       std::string("TAVIK_FAULT_ERRNO=") + fault.error_name,
                                       "TAVIK_FAULT_REPORT=" + report};
  if (*fault.after_bytes != '\0') {
    environment.push_back(std::string("TAVIK_FAULT_AFTER_BYTES=") + fault.after_bytes);
  }
  test_support::BackgroundProcess process(
      test_support::ProcessRequest{TAVIK_LINK_BIN, {"run", "--home", home.home}, environment, {}},
      home.dir.path());
  ASSERT_TRUE(process.wait_for_err("computer " + home.computer_id + " is serving " + server.url() + "\n"))
      << process.err();

  const std::string added_line = "+" + std::string(6'000, 'n') + "\n";
  const std::string line_500 = "old line 500 " + std::string(80, 'a' + 500 % 26);
  struct Call {
    std::string id;
    std::string tool;
    json args;
    std::string failure;  // the error text when the fault stops it
  };
  const std::string description = computer::SysError::from_errno(fault.error).message();
  const std::vector<Call> calls{
      {"write", "computer.Directory.write_file", {{"path", "big.txt"}, {"content", new_big}},
       description + ": " + work + "/big.txt"},
      {"update", "computer.Directory.apply_patch",
       {{"patch", "*** Begin Patch\n*** Update File: update.txt\n@@\n-" + line_500 + "\n" + added_line +
                      "*** End Patch"}},
       description},
      {"add", "computer.Directory.apply_patch",
       {{"patch", "*** Begin Patch\n*** Add File: added/new.txt\n" + added_line + "*** End Patch"}},
       description},
      {"move", "computer.Directory.apply_patch",
       {{"patch", "*** Begin Patch\n*** Update File: source.txt\n*** Move to: moved/dest.txt\n@@\n-" +
                      line_500 + "\n" + added_line + "*** End Patch"}},
       description},
  };
  std::vector<std::string> ids;
  for (const Call& call : calls) {
    server.enqueue_event(home.computer_id, invocation(home, call.id, call.tool, work, call.args));
    ids.push_back(call.id);
  }
  json kept = wait_for_settlements(server, ids);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait().exit_status, 0);

  for (const Call& call : calls) {
    SCOPED_TRACE(call.id);
    ASSERT_TRUE(kept.contains(call.id)) << kept.dump();
    EXPECT_EQ(kept[call.id]["body"]["outcome"], json({{"error", call.failure}, {"status", "error"}}));
  }
  // The shim did fail the operation on these files.
  EXPECT_NE(test_support::read_file(report).find(std::string(fault.op) + " " + work), std::string::npos);

  auto after = files_under(work);
  if (!fault.replaced) {
    EXPECT_EQ(after, before);  // byte for byte, and nothing else: no temporary, no new file
    return;
  }
  // A failed directory flush comes after the rename: the new files are in
  // place (but not known to be durable, hence the error), and still no temporary.
  std::vector<std::string> names;
  for (const auto& [name, content] : after) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"added/new.txt", "big.txt", "moved/dest.txt",
                                             "source.txt", "update.txt"}));
  EXPECT_EQ(after["big.txt"], new_big);
  EXPECT_EQ(after["added/new.txt"], added_line.substr(1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FileFaults,
    testing::Values(Fault{"write", ENOSPC, "ENOSPC", "4096", false}, Fault{"write", EIO, "EIO", "", false},
                    Fault{"flush", ENOSPC, "ENOSPC", "", false}, Fault{"flush", EIO, "EIO", "", false},
                    Fault{"rename", ENOSPC, "ENOSPC", "", false}, Fault{"rename", EIO, "EIO", "", false},
                    Fault{"dirflush", EIO, "EIO", "", true}),
    [](const testing::TestParamInfo<Fault>& info) {
      return std::string(info.param.op) + "_" + info.param.error_name +
             (*info.param.after_bytes != '\0' ? std::string("_after_") + info.param.after_bytes : "");
    });

}  // namespace
