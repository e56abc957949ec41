// Agents' shell commands end to end: the real tavik-link serving against a
// real tavik-devserver, which sends the command tools and the server's stop,
// stop-owner and transfer requests, and receives the settlements, the request
// results and the numbered command reports. The commands are real shell
// commands; one that has to keep running waits for a file the test creates
// (a gate) rather than for a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"

namespace {

using nlohmann::json;
using test_support::Agent;
using test_support::BackgroundProcess;
using test_support::command_invocation;
using test_support::command_request;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::ProcessOutcome;
using testing::AnyOf;

using Clock = std::chrono::steady_clock;

// Bounds every wait of these tests; the things waited for take a few seconds.
constexpr auto kGuard = std::chrono::seconds(90);

const std::string kCommand = "computer.Directory.command";
const std::string kCollect = "computer.Command.collect";
const std::string kStop = "computer.Command.stop";

constexpr std::uint64_t kQuotaBytes = 64 << 20;
constexpr std::uint64_t kPreviewBytes = 64 << 10;

// Asks `done` every 50 ms until it holds or `guard` has passed; gives whether it held.
template <typename Done>
bool eventually(Done done, Clock::duration guard = kGuard) {
  auto deadline = Clock::now() + guard;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The fields of /proc/<pid>/stat after the command name: the state first;
// empty when the process does not exist.
std::vector<std::string> stat_fields(pid_t pid) {
  if (pid <= 0) return {};
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  std::vector<std::string> fields;
  std::size_t start = name_end + 2;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Whether the process exists and has not ended (a zombie has ended).
bool alive(pid_t pid) {
  std::vector<std::string> fields = stat_fields(pid);
  return !fields.empty() && fields[0] != "Z";
}

// When the process started (clock ticks since boot); empty when it does not exist.
std::string started_at(pid_t pid) {
  std::vector<std::string> fields = stat_fields(pid);
  return fields.size() > 19 ? fields[19] : "";
}

// A process a command started, which the test ends if it is still there at
// the end: the same process, known by its start time, never a later one that
// got its id.
struct Stray {
  pid_t pid = -1;
  std::string started;

  explicit Stray(pid_t id) : pid(id), started(started_at(id)) {}
  void end() const {
    if (alive(pid) && !started.empty() && started_at(pid) == started) ::kill(pid, SIGKILL);
  }
};

// The process id a command printed as its output ("1234\n"), or -1.
pid_t printed_pid(const json& output) {
  if (!output.is_string()) return -1;
  const std::string text = output.get<std::string>();
  if (text.empty() || text.back() != '\n' || text.size() > 12) return -1;
  pid_t pid = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    pid = pid * 10 + (text[i] - '0');
  }
  return pid;
}

// Shell text that waits until `path` exists, at most about a minute, so that
// nothing a failed test leaves behind runs on for long.
std::string gate(const std::string& path) {
  return "for i in $(seq 600); do [ -e '" + path + "' ] && break; sleep 0.1; done";
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

class Commands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    computer = start();
  }

  void TearDown() override {
    // What the commands of a failed test may have left running.
    for (const Stray& stray : strays) stray.end();
  }

  // Starts serving and waits for the announcement.
  std::unique_ptr<BackgroundProcess> start() {
    auto process = test_support::serve(home);
    EXPECT_TRUE(process->wait_for_err("computer " + home.computer_id + " is serving " + server.url() + "\n"))
        << process->err();
    return process;
  }

  ProcessOutcome stop_serving(BackgroundProcess& process, int signal_number = SIGTERM) {
    process.signal(signal_number);
    return process.wait();
  }

  std::string work(const std::string& name) const { return home.user_home + "/" + name; }
  // Where the Computer keeps its commands' files: under its ledger directory.
  std::string commands_directory() const { return home.home + "/executions/commands"; }

  void send(const json& data) const { server.enqueue_event(home.computer_id, data); }

  void run(const std::string& id, const std::string& command, const Agent& agent = {},
           std::string directory = {}) const {
    if (directory.empty()) directory = home.user_home;
    send(command_invocation(id, kCommand, test_support::directory_state(home, directory), {{"command", command}},
                            agent));
  }
  void collect(const std::string& id, const json& state, int seconds, const Agent& agent = {}) const {
    send(command_invocation(id, kCollect, state, {{"seconds", seconds}}, agent));
  }
  void stop(const std::string& id, const json& state, const Agent& agent = {}) const {
    send(command_invocation(id, kStop, state, json::object(), agent));
  }

  // The outcome of an invocation once the server holds its settlement; null when it never came.
  json outcome(const std::string& id) const {
    json kept = test_support::wait_for_settlements(server, {id}, kGuard);
    if (!kept.contains(id)) {
      ADD_FAILURE() << "the server holds no settlement of " << id;
      return nullptr;
    }
    return kept[id]["body"]["outcome"];
  }

  // The answer of an invocation that completed: {"value"} for a command,
  // {"value", "state"} for a collect or a stop. Null when it did not complete.
  json answer(const std::string& id) const {
    json got = outcome(id);
    if (!got.is_object() || got["status"] != "completed") {
      ADD_FAILURE() << id << " did not complete: " << got.dump();
      return nullptr;
    }
    return got["result"];
  }

  // The outcome of the server's request `request_id`, from the `nth` result
  // the server received for it (counting from 1); null when it never came.
  json request_outcome(const std::string& request_id, std::size_t nth = 1) const {
    json found;
    eventually([&] {
      std::size_t seen = 0;
      json results = server.op("GET", "/operator/management-results")["results"];
      for (const auto& result : results) {
        if (result["body"]["requestId"] == request_id && ++seen == nth) {
          found = result["body"];
          return true;
        }
      }
      return false;
    });
    if (!found.is_object()) {
      ADD_FAILURE() << "no result " << nth << " of request " << request_id << "; the results posted: "
                    << server.requests("management-result").dump() << "\nthe Computer's errors: "
                    << (computer ? computer->err() : "");
      return nullptr;
    }
    return found["outcome"];
  }

  // The reports about one command that the server accepted, in arrival order.
  std::vector<json> reports_of(const std::string& command_id) const {
    std::vector<json> reports;
    for (const auto& request : server.requests("command-events")) {
      if (request["status"] == 200 && request["faulted"] == false && request.contains("json") &&
          request["json"]["command_id"] == command_id) {
        reports.push_back(request["json"]);
      }
    }
    return reports;
  }

  std::set<std::uint64_t> revisions_of(const std::string& command_id) const {
    std::set<std::uint64_t> revisions;
    for (const auto& report : reports_of(command_id)) revisions.insert(report["revision"].get<std::uint64_t>());
    return revisions;
  }

  // Waits until the server has accepted a report about the command that
  // matches `wanted` in every key `wanted` has; gives it (null if none came).
  json wait_for_report(const std::string& command_id, const json& wanted) const {
    json found;
    eventually([&] {
      for (const auto& report : reports_of(command_id)) {
        bool matches = true;
        for (const auto& [key, value] : wanted.items()) matches = matches && report[key] == value;
        if (matches) {
          found = report;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found.is_object()) << "no report about " << command_id << " like " << wanted.dump();
    return found;
  }

  // The command report files still waiting for the server's acknowledgement.
  std::vector<std::string> event_files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(commands_directory(), error)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("event-") && name.ends_with(".json")) names.push_back(name);
    }
    return names;
  }

  bool exists(const std::string& path) const { return std::filesystem::exists(path); }

  DevServer server;
  EnrolledHome home{server};
  std::unique_ptr<BackgroundProcess> computer;
  std::vector<Stray> strays;  // processes the commands started, ended by TearDown if still there
};

TEST_F(Commands, ShortCommandsSettleWithTheirEndAndTheirOutput) {
  struct Case {
    std::string id;
    std::string command;
    std::string directory;  // empty: the user's home
    json collected;         // the answer's inner object; null when the call fails
    std::string error;      // the failure's message
    std::string file;       // the output file's bytes, when they are not the output's text
  };
  const std::vector<Case> cases = {
      {"prints-hi", "echo hi", "", {{"output", "hi\n"}, {"truncated", false}, {"isRunning", false}, {"exitCode", 0}}, "", ""},
      {"exits-3", "echo bye >&2; exit 3", "",
       {{"output", "bye\n"}, {"truncated", false}, {"isRunning", false}, {"exitCode", 3}}, "", ""},
      {"killed-by-a-signal", "kill -9 $$", "", {{"output", ""}, {"truncated", false}, {"isRunning", false}}, "", ""},
      {"in-a-missing-directory", "echo hi", work("absent"), nullptr, "No such file or directory (os error 2)", ""},
      // Once the command has ended, a character that never got its last bytes reads as U+FFFD.
      {"ends-inside-a-character", "printf 'ab\\342'", "",
       {{"output", "ab\xEF\xBF\xBD"}, {"truncated", false}, {"isRunning", false}, {"exitCode", 0}}, "", "ab\xE2"},
  };
  for (const auto& c : cases) run(c.id, c.command, {}, c.directory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json got = outcome(c.id);
    if (c.collected.is_null()) {
      EXPECT_EQ(got, json({{"error", c.error}, {"status", "error"}}));
      continue;
    }
    ASSERT_EQ(got["status"], "completed") << got.dump();
    json value = got["result"]["value"];
    EXPECT_EQ(value["collected"], c.collected);
    EXPECT_EQ(value["isRunning"], false);
    EXPECT_EQ(value["exitCode"], c.collected.contains("exitCode") ? c.collected["exitCode"] : json());
    EXPECT_EQ(value["computerId"], home.computer_id);
    EXPECT_EQ(value["path"], home.user_home);
    const std::string bytes = c.file.empty() ? c.collected["output"].get<std::string>() : c.file;
    EXPECT_EQ(value["cursor"], bytes.size());
    // The whole output stays in the command's file among the Computer's command files.
    ASSERT_TRUE(value["outputFile"].is_string());
    std::filesystem::path file = value["outputFile"].get<std::string>();
    EXPECT_TRUE(std::filesystem::equivalent(file.parent_path(), commands_directory())) << file;
    EXPECT_EQ(test_support::read_file(file), bytes);
  }

  // An endless writer is ended by the output quota; its file keeps what fit.
  run("over-quota", "yes");
  json first = answer("over-quota")["value"];
  EXPECT_EQ(first["collected"]["output"], repeated("y\n", kPreviewBytes / 2));
  EXPECT_EQ(first["collected"]["truncated"], true);
  collect("over-quota-end", first, 60);
  json last = answer("over-quota-end")["value"];
  EXPECT_EQ(last["isRunning"], false);
  EXPECT_EQ(last["terminationReason"], "command output quota exceeded");
  EXPECT_FALSE(last.contains("exitCode")) << last.dump();
  ASSERT_TRUE(first["outputFile"].is_string());
  std::uint64_t kept = std::filesystem::file_size(first["outputFile"].get<std::string>());
  EXPECT_LE(kept, kQuotaBytes);
  EXPECT_GT(kept, kQuotaBytes - kPreviewBytes);  // only the chunk that did not fit is missing
  wait_for_report(first["commandId"], {{"state", "terminal"}, {"reason", "output_quota"}});

  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, ARunningCommandIsReadInSlicesThatContinueWhereTheLastEnded) {
  const std::string wait = gate(work("gate"));
  struct Case {
    std::string id;
    std::string command;
    std::string first;       // output of the first answer, while the command waits at the gate
    bool first_truncated;
    std::uint64_t cursor;    // the first answer's cursor
    std::string rest;        // output of the collect after the gate opened
  };
  const std::vector<Case> cases = {
      {"lines", "echo one; " + wait + "; echo two", "one\n", false, 4, "two\n"},
      // More than a slice is pending: the first 64 KiB, and the cursor jumps to the end.
      {"100-kib-pending", "head -c 102400 /dev/zero | tr '\\0' a; " + wait + "; echo tail",
       std::string(kPreviewBytes, 'a'), true, 102400, "tail\n"},
      // A character whose first byte came before the gate: the next slice starts at that byte.
      {"character-across-slices", "printf 'ab\\342'; " + wait + "; printf '\\202\\254\\n'", "ab", false, 2,
       "\xE2\x82\xAC\n"},
  };
  for (const auto& c : cases) run(c.id, c.command);
  std::map<std::string, json> states;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json value = answer(c.id)["value"];
    states[c.id] = value;
    EXPECT_EQ(value["isRunning"], true);
    EXPECT_TRUE(value["exitCode"].is_null());
    EXPECT_EQ(value["cursor"], c.cursor);
    EXPECT_EQ(value["collected"], json({{"output", c.first}, {"truncated", c.first_truncated}, {"isRunning", true}}));
  }

  test_support::write_file(work("gate"), "");
  for (const auto& c : cases) collect(c.id + "-rest", states[c.id], 60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json result = answer(c.id + "-rest");
    EXPECT_EQ(result["value"],
              json({{"output", c.rest}, {"truncated", false}, {"isRunning", false}, {"exitCode", 0}}));
    EXPECT_EQ(result["state"]["cursor"], c.cursor + c.rest.size());
    EXPECT_EQ(result["state"]["commandId"], states[c.id]["commandId"]);
    EXPECT_EQ(result["state"]["exitCode"], 0);
  }
  ASSERT_TRUE(states["100-kib-pending"]["outputFile"].is_string());
  EXPECT_EQ(std::filesystem::file_size(states["100-kib-pending"]["outputFile"].get<std::string>()), 102405u);

  // Collects the command will not serve.
  json other_file = states["lines"];
  other_file["outputFile"] = states["100-kib-pending"]["outputFile"];
  const Agent stranger{"app-1", "subject-1", "thread-2"};
  struct Refusal {
    std::string id;
    json state;
    json args;
    Agent agent;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"no-wait", states["lines"], json::object(), {}, "collect seconds must be an integer >= 0"},
      {"wait-too-long", states["lines"], {{"seconds", 121}}, {}, "seconds must be an integer between 0 and 120"},
      {"another-commands-file", other_file, {{"seconds", 0}}, {}, "command receiver binding mismatch"},
      {"another-owner", states["lines"], {{"seconds", 0}}, stranger, "command owner mismatch"},
  };
  for (const auto& r : refusals) send(command_invocation(r.id, kCollect, r.state, r.args, r.agent));
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(outcome(r.id), json({{"error", r.error}, {"status", "error"}}));
  }

  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, AStopKillsTheCommandsWholeGroupButNotAMemberThatLeftIt) {
  run("background", "sleep 120 & echo $!");
  // Its own session, and pipes it does not hold: nothing of the command keeps it.
  run("escaped", "setsid sleep 120 >/dev/null 2>&1 & echo $!");
  json background = answer("background")["value"];
  json escaped = answer("escaped")["value"];
  pid_t sleeper = printed_pid(background["collected"]["output"]);
  pid_t escaper = printed_pid(escaped["collected"]["output"]);
  strays = {Stray(sleeper), Stray(escaper)};
  ASSERT_GT(sleeper, 0) << background.dump();
  ASSERT_GT(escaper, 0) << escaped.dump();

  // The shell has exited, but a member of its group still runs.
  EXPECT_EQ(background["isRunning"], true);
  EXPECT_TRUE(alive(sleeper));
  // A member that left the group does not keep the command running.
  EXPECT_EQ(escaped["isRunning"], false);
  EXPECT_EQ(escaped["exitCode"], 0);

  stop("background-stop", background);
  json stopped = answer("background-stop");
  EXPECT_EQ(stopped["value"]["terminationReason"], "user_requested");
  EXPECT_EQ(stopped["value"]["output"], "");  // from the receiver's cursor, which had read everything
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); })) << "the background sleep survived the stop";
  collect("background-end", stopped["state"], 60);
  // The shell itself had exited normally before the stop.
  EXPECT_EQ(answer("background-end")["value"], json({{"output", ""},
                                                     {"truncated", false},
                                                     {"isRunning", false},
                                                     {"exitCode", 0},
                                                     {"terminationReason", "user_requested"}}));
  std::string id = background["commandId"];
  wait_for_report(id, {{"revision", 2}, {"state", "stop_requested"}, {"reason", "user_requested"}});
  wait_for_report(id, {{"revision", 3}, {"state", "terminal"}, {"reason", "user_requested"}, {"tree_stopped", true},
                       {"exit_code", 0}});

  EXPECT_TRUE(alive(escaper)) << "a process in a session of its own is not the command's to kill";
  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, TheThirtyThirdCommandIsRefusedAndATerminationEndsEveryCommandAsShutdown) {
  constexpr int kLimit = 32;
  std::vector<json> states;
  for (int i = 0; i < kLimit; ++i) run("sleeper-" + std::to_string(i), "echo $$; exec sleep 120");
  for (int i = 0; i < kLimit; ++i) {
    json value = answer("sleeper-" + std::to_string(i))["value"];
    strays.emplace_back(printed_pid(value["collected"]["output"]));
    ASSERT_EQ(value["isRunning"], true) << value.dump();
    states.push_back(value);
  }
  run("one-too-many", "echo hi");
  EXPECT_EQ(outcome("one-too-many"), json({{"error", "too many running commands"}, {"status", "error"}}));

  // A command that ended makes room for the next.
  stop("sleeper-0-stop", states[0]);
  EXPECT_EQ(answer("sleeper-0-stop")["value"]["terminationReason"], "user_requested");
  run("after-a-stop", "echo hi");
  EXPECT_EQ(answer("after-a-stop")["value"]["collected"]["output"], "hi\n");

  ProcessOutcome ended = stop_serving(*computer);
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  for (int i = 1; i < kLimit; ++i) {
    EXPECT_TRUE(eventually([&] { return !alive(strays[i].pid); })) << "sleeper " << i << " outlived the Computer";
  }

  // The server hears of every end, while the Computer stops or after its next start.
  computer = start();
  for (int i = 1; i < kLimit; ++i) {
    SCOPED_TRACE(i);
    wait_for_report(states[i]["commandId"], {{"state", "terminal"}, {"reason", "shutdown"}, {"exit_code", nullptr}});
  }
  collect("sleeper-1-after", states[1], 0);
  EXPECT_EQ(answer("sleeper-1-after")["value"],
            json({{"output", ""}, {"truncated", false}, {"isRunning", false}, {"terminationReason", "shutdown"}}));
  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, AfterAKillARunningCommandIsUnknownAndAFinishedOneIsStillCollectable) {
  run("finished", "echo done");
  run("altered", "echo original");
  run("running", "echo $$; " + gate(work("gate")) + "; echo late");
  json finished = answer("finished")["value"];
  json altered = answer("altered")["value"];
  json running = answer("running")["value"];
  strays.emplace_back(printed_pid(running["collected"]["output"]));
  ASSERT_EQ(finished["isRunning"], false);
  ASSERT_EQ(running["isRunning"], true);
  const std::string running_id = running["commandId"];
  std::size_t batches_before = server.op("GET", "/operator/command-recoveries")["recoveries"].size();
  EXPECT_GE(batches_before, 1u) << "the first start reports its (empty) recovery batch";

  ProcessOutcome killed = stop_serving(*computer, SIGKILL);
  EXPECT_EQ(killed.signal, SIGKILL);
  // Someone appends to an ended command's output while the Computer is down.
  ASSERT_TRUE(altered["outputFile"].is_string());
  std::ofstream(altered["outputFile"].get<std::string>(), std::ios::app) << "appended\n";
  computer = start();

  // Nothing proves how the command ended: it is reported unknown, as a fault.
  json recovered;
  eventually([&] {
    json batches = server.op("GET", "/operator/command-recoveries")["recoveries"];
    for (std::size_t i = batches_before; i < batches.size(); ++i) {
      for (const auto& report : batches[i]["body"]["commands"]) {
        if (report["command_id"] == running_id) recovered = report;
      }
    }
    return recovered.is_object();
  });
  ASSERT_TRUE(recovered.is_object()) << "no recovery batch names the running command";
  EXPECT_EQ(recovered["state"], "unknown");
  EXPECT_EQ(recovered["reason"], "fault");
  EXPECT_EQ(recovered["revision"], 4);
  EXPECT_EQ(recovered["tree_stopped"], false);
  EXPECT_TRUE(recovered["exit_code"].is_null());

  collect("running-after", running, 0);
  json after = answer("running-after");
  EXPECT_EQ(after["value"], json({{"output", ""},
                                  {"truncated", false},
                                  {"isRunning", true},
                                  {"completionUnknown", true},
                                  {"terminationReason", "fault"}}));
  EXPECT_TRUE(after["state"]["exitCode"].is_null());

  // The finished command is read from its record, from any cursor.
  json from_start = finished;
  from_start["cursor"] = 0;
  collect("finished-after", from_start, 0);
  EXPECT_EQ(answer("finished-after")["value"],
            json({{"output", "done\n"}, {"truncated", false}, {"isRunning", false}, {"exitCode", 0}}));
  // An output that no longer has the size its record gives is not served.
  collect("altered-after", altered, 0);
  EXPECT_EQ(outcome("altered-after"), json({{"error", "completed command output changed"}, {"status", "error"}}));

  // Its end cannot be known, so neither can the effect of a stop.
  send(command_request("computer.command.stop", {{"request_id", "stop-unknown"},
                                                 {"command_id", running_id},
                                                 {"owner", Agent{}.owner()},
                                                 {"reason", "user_requested"}}));
  json stopped = request_outcome("stop-unknown");
  EXPECT_EQ(stopped["status"], "completed") << stopped.dump();
  EXPECT_EQ(stopped["result"]["status"], "unknown");

  // Each start states again what it knows of every command; a report that
  // says what the last one said keeps its revision.
  EXPECT_TRUE(eventually([&] { return event_files().empty(); })) << json(event_files()).dump();
  EXPECT_EQ(revisions_of(finished["commandId"]), (std::set<std::uint64_t>{1, 3}));

  test_support::write_file(work("gate"), "");
  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, TheServersStopsAndTransfersTakeEffect) {
  const Agent x{"app-1", "subject-1", "thread-x"};
  const Agent y{"app-1", "subject-1", "thread-y"};
  const Agent x2{"app-1", "subject-1", "thread-x2"};
  const Agent x3{"app-1", "subject-1", "thread-x3"};
  struct Started {
    std::string id;
    std::string command;
    Agent agent;
  };
  const std::vector<Started> started = {
      {"x-running", "echo $$; exec sleep 120", x}, {"x-finished", "echo hi", x},
      {"y-first", "echo $$; exec sleep 120", y},   {"y-second", "echo $$; exec sleep 120", y},
      {"x-moving", "echo $$; exec sleep 120", x},
  };
  for (const auto& s : started) run(s.id, s.command, s.agent);
  std::map<std::string, json> states;
  std::map<std::string, std::string> command;
  std::map<std::string, pid_t> pid;
  for (const auto& s : started) {
    states[s.id] = answer(s.id)["value"];
    command[s.id] = states[s.id]["commandId"].is_string() ? states[s.id]["commandId"].get<std::string>() : "";
    pid[s.id] = printed_pid(states[s.id]["collected"]["output"]);
    if (s.command != "echo hi") strays.emplace_back(pid[s.id]);
  }
  ASSERT_EQ(states["x-finished"]["isRunning"], false);

  auto stop_request = [&](const std::string& request_id, const std::string& started_by, const Agent& owner,
                          const std::string& reason) {
    send(command_request("computer.command.stop", {{"request_id", request_id},
                                                   {"command_id", command[started_by]},
                                                   {"owner", owner.owner()},
                                                   {"reason", reason}}));
  };
  stop_request("stop-running", "x-running", x, "owner_idle");
  stop_request("stop-finished", "x-finished", x, "user_requested");
  stop_request("stop-not-its-own", "x-moving", y, "user_requested");
  send(command_request("computer.command.stop_owner",
                       {{"request_id", "stop-y"}, {"owner", y.owner()}, {"reason", "idle_reclaim"}}));

  json stopped = request_outcome("stop-running");
  EXPECT_EQ(stopped["status"], "completed") << stopped.dump();
  EXPECT_EQ(stopped["result"]["command_id"], command["x-running"]);
  EXPECT_THAT(stopped["result"]["status"].dump(), AnyOf("\"stopped\"", "\"pending\""));
  EXPECT_EQ(request_outcome("stop-finished"),
            json({{"status", "completed"},
                  {"result",
                   {{"request_id", "stop-finished"}, {"command_id", command["x-finished"]}, {"status", "already_finished"}}}}));
  json refused = request_outcome("stop-not-its-own");
  EXPECT_EQ(refused["status"], "error") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "command owner mismatch");
  json by_owner = request_outcome("stop-y");
  EXPECT_EQ(by_owner["status"], "completed") << by_owner.dump();
  std::set<std::string> stopped_of_y;
  for (const auto& result : by_owner["result"]["commands"]) {
    EXPECT_THAT(result["status"].dump(), AnyOf("\"stopped\"", "\"pending\""));
    stopped_of_y.insert(result["command_id"].get<std::string>());
  }
  EXPECT_EQ(stopped_of_y, (std::set<std::string>{command["y-first"], command["y-second"]}));

  // Each stop ended exactly its commands, with the server's reason.
  struct Effect {
    std::string id;
    Agent agent;
    bool running;
    json reason;
  };
  const std::vector<Effect> effects = {
      {"x-running", x, false, "owner_idle"},
      {"y-first", y, false, "idle_reclaim"},
      {"y-second", y, false, "idle_reclaim"},
      {"x-moving", x, true, nullptr},
  };
  for (const auto& e : effects) collect(e.id + "-after-stops", states[e.id], e.running ? 0 : 60, e.agent);
  for (const auto& e : effects) {
    SCOPED_TRACE(e.id);
    json value = answer(e.id + "-after-stops")["value"];
    EXPECT_EQ(value["isRunning"], e.running);
    EXPECT_EQ(value.contains("terminationReason") ? value["terminationReason"] : json(), e.reason);
    if (e.running) {
      EXPECT_TRUE(alive(pid[e.id]));
    } else {
      EXPECT_TRUE(eventually([&] { return !alive(pid[e.id]); }));
    }
  }

  // A transfer to another thread of the same subject waits for the server's
  // acknowledgement of the report that announces it.
  const std::string moving = command["x-moving"];
  json transfer{{"request_id", "move-1"},
                {"command_id", moving},
                {"origin_invocation_id", "x-moving"},
                {"expected_owner", x.owner()},
                {"new_owner", x2.owner()}};
  send(command_request("computer.command.transfer", transfer));
  json pending = request_outcome("move-1");
  EXPECT_EQ(pending, json({{"status", "completed"},
                           {"result",
                            {{"request_id", "move-1"},
                             {"command_id", moving},
                             {"origin_invocation_id", "x-moving"},
                             {"status", "pending"},
                             {"owner", x.owner()},
                             {"revision", 1}}}}));
  wait_for_report(moving, {{"revision", 2}, {"state", "running"}, {"owner", x2.owner()}});
  EXPECT_TRUE(eventually([&] { return !exists(commands_directory() + "/event-" + moving + "-2.json"); }))
      << "the acknowledged announcement was not retired";

  send(command_request("computer.command.transfer", transfer));
  json repeated_transfer = request_outcome("move-1", 2);
  EXPECT_EQ(repeated_transfer["result"], json({{"request_id", "move-1"},
                                               {"command_id", moving},
                                               {"origin_invocation_id", "x-moving"},
                                               {"status", "already_transferred"},
                                               {"owner", x2.owner()},
                                               {"revision", 2}}));

  // Transfers that are refused, and change nothing.
  auto changed = [&](const std::string& request_id, const std::string& key, const json& value) {
    json request = transfer;
    request["request_id"] = request_id;
    request[key] = value;
    return request;
  };
  const Agent elsewhere{"app-2", "subject-1", "thread-x2"};
  struct Refused {
    json request;
    std::size_t nth;  // of the results for its request id
    std::string error;
  };
  const std::vector<Refused> refused_transfers = {
      {changed("move-1", "new_owner", x3.owner()), 3, "conflicting command transfer request"},
      {changed("move-2", "expected_owner", x.owner()), 1, "command transfer expected owner mismatch"},
      {changed("move-3", "origin_invocation_id", "x-running"), 1, "command transfer origin mismatch"},
      {changed("move-4", "new_owner", elsewhere.owner()), 1, "command transfer scope mismatch"},
  };
  for (const auto& r : refused_transfers) send(command_request("computer.command.transfer", r.request));
  for (const auto& r : refused_transfers) {
    SCOPED_TRACE(r.error);
    json got = request_outcome(r.request["request_id"], r.nth);
    EXPECT_EQ(got["status"], "error") << got.dump();
    EXPECT_EQ(got["error"]["message"], r.error);
  }
  // A command that has ended is not moved; the answer names its owner and last revision.
  json finished_transfer{{"request_id", "move-finished"},
                         {"command_id", command["x-finished"]},
                         {"origin_invocation_id", "x-finished"},
                         {"expected_owner", x.owner()},
                         {"new_owner", x2.owner()}};
  send(command_request("computer.command.transfer", finished_transfer));
  EXPECT_EQ(request_outcome("move-finished")["result"], json({{"request_id", "move-finished"},
                                                               {"command_id", command["x-finished"]},
                                                               {"origin_invocation_id", "x-finished"},
                                                               {"status", "unknown"},
                                                               {"owner", x.owner()},
                                                               {"revision", 3}}));

  // The command now answers its new owner only.
  collect("old-owner-collects", states["x-moving"], 0, x);
  EXPECT_EQ(outcome("old-owner-collects"), json({{"error", "command owner mismatch"}, {"status", "error"}}));
  stop("new-owner-stops", states["x-moving"], x2);
  EXPECT_EQ(answer("new-owner-stops")["value"]["terminationReason"], "user_requested");
  EXPECT_TRUE(eventually([&] { return !alive(pid["x-moving"]); }));

  // A command that ran normally reached the server as revisions 1 and 3, and
  // every acknowledged report left the outbox.
  EXPECT_TRUE(eventually([&] { return revisions_of(command["x-finished"]) == std::set<std::uint64_t>{1, 3}; }))
      << "revisions of a normal command: " << json(revisions_of(command["x-finished"])).dump();
  EXPECT_TRUE(eventually([&] { return event_files().empty(); })) << json(event_files()).dump();

  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, ATransferStaysPendingUntilTheServerAcknowledgesItsAnnouncement) {
  const Agent x{"app-1", "subject-1", "thread-x"};
  const Agent x2{"app-1", "subject-1", "thread-x2"};
  const Agent x3{"app-1", "subject-1", "thread-x3"};
  run("moving", "echo $$; exec sleep 120", x);
  json state = answer("moving")["value"];
  strays.emplace_back(printed_pid(state["collected"]["output"]));
  ASSERT_EQ(state["isRunning"], true) << state.dump();
  const std::string id = state["commandId"];
  ASSERT_TRUE(eventually([&] { return event_files().empty(); })) << "the running report was not acknowledged";

  // The server takes no report for now.
  std::uint64_t refusal =
      server.add_fault({{"kind", "respond"}, {"endpoint", "command-events"}, {"status", 400}, {"times", 0}});
  auto transfer = [&](const std::string& request_id, const Agent& to) {
    return command_request("computer.command.transfer", {{"request_id", request_id},
                                                         {"command_id", id},
                                                         {"origin_invocation_id", "moving"},
                                                         {"expected_owner", x.owner()},
                                                         {"new_owner", to.owner()}});
  };
  auto pending_from_x = [&](const std::string& request_id) {
    return json({{"request_id", request_id},
                 {"command_id", id},
                 {"origin_invocation_id", "moving"},
                 {"status", "pending"},
                 {"owner", x.owner()},
                 {"revision", 1}});
  };
  send(transfer("to-x2", x2));
  EXPECT_EQ(request_outcome("to-x2")["result"], pending_from_x("to-x2"));
  // Until the server confirms, the old owner and the new one may both use the command.
  collect("old-owner-while-pending", state, 0, x);
  collect("new-owner-while-pending", state, 0, x2);
  EXPECT_EQ(answer("old-owner-while-pending")["value"]["isRunning"], true);
  EXPECT_EQ(answer("new-owner-while-pending")["value"]["isRunning"], true);
  // Another transfer meanwhile is told about the one under way, and changes nothing;
  // the first one, asked again, is still pending.
  send(transfer("to-x3", x3));
  EXPECT_EQ(request_outcome("to-x3")["result"], pending_from_x("to-x3"));
  send(transfer("to-x2", x2));
  EXPECT_EQ(request_outcome("to-x2", 2)["result"], pending_from_x("to-x2"));

  server.remove_fault(refusal);
  EXPECT_TRUE(eventually([&] { return event_files().empty(); })) << json(event_files()).dump();
  send(transfer("to-x2", x2));
  json confirmed = request_outcome("to-x2", 3)["result"];
  EXPECT_EQ(confirmed["status"], "already_transferred") << confirmed.dump();
  EXPECT_EQ(confirmed["owner"], x2.owner());
  collect("old-owner-after", state, 0, x);
  EXPECT_EQ(outcome("old-owner-after"), json({{"error", "command owner mismatch"}, {"status", "error"}}));
  stop("new-owner-stops", state, x2);
  EXPECT_EQ(answer("new-owner-stops")["value"]["terminationReason"], "user_requested");
  // The server heard of the command under its new owner only from the
  // announcement on, whatever the transfer that lost asked for.
  for (const auto& report : reports_of(id)) {
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["owner"], report["revision"] == 1 ? x.owner() : x2.owner());
  }
  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

TEST_F(Commands, OnlyAnAcknowledgementOfTheSameRevisionRetiresAReport) {
  // The reports wait while the server refuses them.
  std::uint64_t refusal =
      server.add_fault({{"kind", "respond"}, {"endpoint", "command-events"}, {"status", 400}, {"times", 0}});
  run("hi", "echo hi");
  json value = answer("hi")["value"];
  ASSERT_TRUE(value["commandId"].is_string()) << value.dump();
  const std::string id = value["commandId"];
  const std::string running_report = commands_directory() + "/event-" + id + "-1.json";
  const std::string terminal_report = commands_directory() + "/event-" + id + "-3.json";
  EXPECT_TRUE(exists(running_report));
  EXPECT_TRUE(exists(terminal_report));

  // Then an acknowledgement that names the terminal report's key and command,
  // and another revision; it takes over from the refusal with no gap between.
  server.add_fault({{"kind", "respond"},
                    {"endpoint", "command-events"},
                    {"status", 200},
                    {"body", {{"stable_key", id + ":3"}, {"command_id", id}, {"revision", 4}}},
                    {"times", 0}});
  std::size_t seen = server.requests("command-events").size();
  server.remove_fault(refusal);
  auto terminal_posts = [&] {
    json requests = server.requests("command-events");
    std::size_t count = 0;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      count += requests[i]["status"] == 200 && requests[i]["json"]["revision"] == 3 ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return terminal_posts() >= 2; })) << "the terminal report was not posted again";
  EXPECT_TRUE(exists(running_report));
  EXPECT_TRUE(exists(terminal_report));

  server.clear_faults();
  EXPECT_TRUE(eventually([&] { return event_files().empty(); })) << json(event_files()).dump();
  EXPECT_EQ(revisions_of(id), (std::set<std::uint64_t>{1, 3}));
  EXPECT_EQ(stop_serving(*computer).exit_status, 0);
}

}  // namespace
