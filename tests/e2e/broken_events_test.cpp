// Broken event frames end to end: the real tavik-link serving against a real
// tavik-devserver that sends a frame the Computer cannot read between two
// invocations. The frame ends the stream twice and is skipped the third
// time, so the invocation after it is still served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;
using test_support::wait_for_settlements;
using testing::HasSubstr;

// Counts non-overlapping matches by resuming after each one. For example, "aaaa" with part "aa"
// counts 2.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  // Splits on '\n' and examines a final line even without a trailing line feed. A trailing line
  // feed adds no empty line, because the loop stops at the end of the text.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with(prefix)) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The peak resident memory of a running process, in kB (0 when unknown).
long peak_resident_kb(pid_t pid) {
  // Reads VmHWM, the peak resident set, from /proc. std::stol skips the leading spaces and stops
  // at " kB". The result is 0 when the file or field is missing.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Request headers are [name, value] pairs. A request without Last-Event-ID gives null JSON, as the
// first lease's request does.
json last_event_id_of(const json& request) {
  for (const auto& header : request["headers"]) {
    if (header[0] == "Last-Event-ID") return header[1];
  }
  return nullptr;
}

TEST(BrokenEvents, ABrokenFrameIsSkippedOnItsThirdFailureAndTheNextEventIsServed) {
  struct Case {
    const char* name;
    json event;        // the operator's event body, without computer_id
    std::string shown;  // how the skip line names the frame
    std::string message;
  };
  // "shown" is "2" when the frame carries id 2 and "without id" otherwise. 100 << 20 is
  // 104,857,600 filler bytes, over the 67108864-byte limit. 100,000 levels of nesting exceed the
  // 512 allowed.
  const std::vector<Case> cases = {
      {"data not JSON", {{"raw_data", "{oops"}}, "2", "invalid event JSON: "},
       {"no data lines", {{"raw_frame", "id: 2\nretry: 5000\n\n"}}, "2", "event frame carried no data"},
      {"no id", {{"raw_frame", "data: {oops\n\n"}}, "without id", "invalid event JSON: "},
      {"100 MiB data line", {{"raw_data", ""}, {"filler_bytes", 100 << 20}}, "2", "event frame exceeds 67108864 bytes"},
      {"payload nested 100,000 levels",
       {{"raw_data", R"({"type":"computer.tool.execute","payload":)" + std::string(100'000, '[') +
                         std::string(100'000, ']') + "}"}},
       "2",
       "invalid event JSON: JSON nesting is deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and home per case keep the lease requests and delivery counts from mixing
    // between cases.
    DevServer server;
    ASSERT_TRUE(server.started());
    EnrolledHome home(server);
    test_support::write_file(home.user_home + "/data.txt", "x\n");
    auto process = test_support::serve(home);
    ASSERT_TRUE(process->wait_for_err("computer " + home.computer_id + " is serving ")) << process->err();

    auto read = [&](const std::string& id) {
      return server.enqueue_event(home.computer_id, invocation(home, id, "computer.Directory.read_file",
                                                               home.user_home, {{"path", "data.txt"}}));
    };
    // The returned event id of "before" is what both reconnecting leases must send as
    // Last-Event-ID.
    std::string first = read("before");
    json event = c.event;
    event["computer_id"] = home.computer_id;
    server.op("POST", "/operator/events", event);
    read("after");

    json kept = wait_for_settlements(server, {"before", "after"});
    ASSERT_TRUE(kept.contains("before") && kept.contains("after")) << process->err();
    // One delivery each: "before" is not replayed after either stream failure, and "after" is
    // served once the broken frame is skipped.
    EXPECT_EQ(kept["before"]["deliveries"], 1);
    EXPECT_EQ(kept["after"]["deliveries"], 1);
    long peak_kb = peak_resident_kb(process->pid());
    RecordProperty(std::string("peak_kb_") + c.name, std::to_string(peak_kb));
    // A peak under 100,000 kB is below the 100 MiB filler, so that frame was never held whole in
    // memory.
    EXPECT_LT(peak_kb, 100 * 1000) << "peak resident memory " << peak_kb << " kB";

    // Two leases after the first, both asking from the event before the broken one.
    std::vector<json> asked;
    for (const auto& request : server.requests("events")) asked.push_back(last_event_id_of(request));
    // Three event requests are expected: the first with no header, then the two reconnections
    // after the two failures. The third failure is skipped without opening another lease.
    EXPECT_EQ(asked, (std::vector<json>{nullptr, first, first}));

    process->signal(SIGTERM);
    auto outcome = process->wait();
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    std::vector<std::string> failed =
        lines_starting(outcome.err, "computer event stream failed: Computer transport failure: ");
    ASSERT_EQ(failed.size(), 2u) << outcome.err;
    for (const auto& line : failed) EXPECT_THAT(line, HasSubstr(": " + c.message)) << line;
    std::vector<std::string> skipped = lines_starting(outcome.err, "computer skipped broken event ");
    ASSERT_EQ(skipped.size(), 1u) << outcome.err;
    EXPECT_THAT(skipped[0], testing::StartsWith("computer skipped broken event " + c.shown +
                                                " after 3 failures: " + c.message));
    EXPECT_EQ(count_of(outcome.err, "computer event stream failed"), 2u);
  }
}

}  // namespace
