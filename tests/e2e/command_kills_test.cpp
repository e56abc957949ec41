// Shell commands under kills: the real tavik-link, enrolled at a real
// tavik-devserver, is SIGKILLed at random moments while agents' commands
// start, print and end, and restarted. At the end the last process runs
// until every command's state is delivered, and the files and the server
// must show that no output and no end was lost: every command the server
// heard of ends as terminal (its whole output on disk, exit code 0) or as
// unknown with the reason fault (what it printed is a clean prefix), and no
// report is left undelivered.
//
// TAVIK_COMMAND_KILLS sets the number of kills (40 by default);
// TAVIK_KILL_CAMPAIGN_SEED repeats a seed (the timing still differs).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"

namespace {

using nlohmann::json;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::ProcessOutcome;
using Clock = std::chrono::steady_clock;

std::uint64_t environment_number(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtoull(text, nullptr, 10);
}

// What the command printing `lines` lines for `id` prints in all.
std::string expected_output(const std::string& id, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += id + " line " + std::to_string(i) + "\n";
  return text;
}

json command_event(const EnrolledHome& home, const std::string& id, const std::string& directory, int lines,
                   int pause_ms) {
  std::string command = "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do echo \"" + id +
                        " line $i\"; i=$((i+1)); sleep 0." + (pause_ms < 10 ? "00" : "0") +
                        std::to_string(pause_ms) + "; done";
  return test_support::command_invocation(id, "computer.Directory.command", test_support::directory_state(home, directory),
                                          {{"command", command}}, test_support::Agent{});
}

// The latest report the server holds for each command.
std::map<std::string, json> latest_reports(const DevServer& server) {
  std::map<std::string, json> latest;
  const json commands = server.commands();
  for (const auto& [key, entry] : commands.items()) {
    const json& report = entry["report"];
    std::string id = report["command_id"];
    if (!latest.contains(id) || latest[id]["revision"] < report["revision"]) latest[id] = report;
  }
  return latest;
}

std::vector<std::string> files_starting(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(directory)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

TEST(CommandKills, NoOutputAndNoEndIsLost) {
  DevServer server;
  ASSERT_TRUE(server.started());
  EnrolledHome home(server);
  const std::string project = home.user_home + "/project";
  std::filesystem::create_directories(project);
  const std::string commands = home.home + "/executions/commands";

  const std::uint64_t kill_target = environment_number("TAVIK_COMMAND_KILLS", 40);
  const std::uint64_t seed = environment_number("TAVIK_KILL_CAMPAIGN_SEED", std::random_device()());
  std::cout << "command kills seed " << seed << std::endl;
  std::mt19937_64 random(seed);
  auto between = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  std::map<std::string, int> lines_of;  // invocation id -> lines its command prints
  std::vector<std::string> order;
  auto queue_some = [&](int cycle) {
    for (int i = between(1, 3); i > 0; --i) {
      std::string id = "cmd-" + std::to_string(cycle) + "-" + std::to_string(order.size());
      int lines = between(1, 30);
      server.enqueue_event(home.computer_id, command_event(home, id, project, lines, between(1, 30)));
      lines_of[id] = lines;
      order.push_back(id);
    }
  };

  for (std::uint64_t kills = 0; kills < kill_target && !HasFailure(); ++kills) {
    auto process = test_support::serve(home);
    ASSERT_TRUE(process->wait_for_err("is serving")) << process->err();
    queue_some(static_cast<int>(kills));
    std::this_thread::sleep_for(std::chrono::milliseconds(between(5, 600)));
    process->signal(SIGKILL);
    ProcessOutcome ended = process->wait();
    ASSERT_EQ(ended.signal, SIGKILL) << ended.err;
  }

  // The last start runs until every invocation is settled and every report
  // is delivered.
  auto last = test_support::serve(home);
  ASSERT_TRUE(last->wait_for_err("is serving")) << last->err();
  json settled = test_support::wait_for_settlements(server, order, std::chrono::seconds(90));
  const auto guard = Clock::now() + std::chrono::seconds(60);
  std::map<std::string, json> latest;
  for (;;) {
    latest = latest_reports(server);
    bool quiet = files_starting(commands, "event-").empty();
    for (const auto& [id, report] : latest) quiet = quiet && report["state"] != "running";
    if (quiet || Clock::now() >= guard) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  last->signal(SIGTERM);
  ProcessOutcome stopped = last->wait();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;

  for (const std::string& id : order) {
    ASSERT_TRUE(settled.contains(id)) << id << " has no settlement";
    // Completed, or cut short by a kill; never refused (the commands left by
    // the killed processes must not fill the runner).
    const json& outcome = settled[id]["body"]["outcome"];
    EXPECT_TRUE(outcome["status"] == "completed" || outcome["status"] == "execution_uncertain") << outcome.dump();
  }
  EXPECT_TRUE(files_starting(commands, "event-").empty()) << "reports left undelivered";

  // Every command with an owner record reached the server, and its latest
  // state is an end.
  int terminal = 0;
  int unknown = 0;
  for (const std::string& name : files_starting(commands, "owner-")) {
    std::string command_id = name.substr(6, name.size() - 11);
    SCOPED_TRACE(command_id);
    ASSERT_TRUE(latest.contains(command_id)) << "the server never heard of it";
    const json& report = latest[command_id];
    const std::string invocation = report["origin_invocation_id"];
    const std::string expected = expected_output(invocation, lines_of.at(invocation));
    const std::string output = test_support::read_file(report["output_file"]);
    if (report["state"] == "terminal") {
      ++terminal;
      EXPECT_EQ(report["revision"], 3) << report.dump();
      EXPECT_EQ(report["exit_code"], 0) << report.dump();
      EXPECT_EQ(output, expected);
      EXPECT_EQ(report["cursor"], std::to_string(expected.size()));
    } else {
      ++unknown;
      EXPECT_EQ(report["state"], "unknown") << report.dump();
      EXPECT_EQ(report["reason"], "fault") << report.dump();
      EXPECT_TRUE(expected.starts_with(output)) << "output of an interrupted command:\n" << output;
    }
  }
  std::cout << "command kills: " << kill_target << " kills, " << order.size() << " commands queued, " << terminal
            << " ended and reported terminal, " << unknown << " cut short by a kill" << std::endl;
}

}  // namespace
