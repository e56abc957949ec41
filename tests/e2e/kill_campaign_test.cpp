// Kills end to end: the real tavik-link serving a home enrolled at a real
// tavik-devserver is SIGKILLed at random moments while work keeps arriving,
// restarted, and killed again, hundreds of times. At the end the last process
// settles everything, and the server's records and the files must show that
// no outcome was lost, no tool ran twice, and every delivery of one outcome
// carried the same body.
//
// The campaign stops after TAVIK_KILL_CAMPAIGN_KILLS kills (500 by default),
// or after a guard of 150 s on a slow machine. With TAVIK_KILL_CAMPAIGN_SECONDS
// set it runs that long instead, however many kills that makes (`make soak`).
// TAVIK_KILL_CAMPAIGN_SEED repeats a seed (the timing still differs).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/serving.h"

namespace {

using nlohmann::json;
using test_support::BackgroundProcess;
using test_support::DevServer;
using test_support::EnrolledHome;
using test_support::invocation;
using test_support::wait_for_settlements;
using test_support::ProcessOutcome;
using Clock = std::chrono::steady_clock;

const char* const kLogHeader = "shared log\n";
const char* const kFixedContent = "fixed content\n";
const json kUncertain = {{"error", "Computer restarted while the invocation was running"},
                         {"status", "execution_uncertain"}};

std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

// The patch that appends the line "marker <id>" to `file`.
std::string append_marker(const std::string& id, const std::string& file) {
  return "*** Begin Patch\n*** Update File: " + file + "\n@@\n+marker " + id + "\n*** End Patch";
}

std::string written_content(const std::string& id) { return "written by " + id + "\n"; }

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every settlement the Computer posted and the server did not answer with a
// fault, by invocation id, in the order they arrived.
std::map<std::string, std::vector<json>> posted_bodies(const DevServer& server) {
  std::map<std::string, std::vector<json>> bodies;
  for (const json& request : server.requests("settlements")) {
    if (request.value("faulted", false)) continue;
    const json& body = request["json"];
    if (body.is_object() && body.contains("invocation_id")) {
      bodies[body["invocation_id"].get<std::string>()].push_back(body);
    }
  }
  return bodies;
}

class KillCampaign : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    test_support::write_file(work("log.txt"), kLogHeader);
    test_support::write_file(work("fixed.txt"), kFixedContent);
  }

  std::string work(const std::string& name) const { return home.user_home + "/" + name; }
  std::string serving_line() const { return "computer " + home.computer_id + " is serving " + server.url() + "\n"; }

  std::unique_ptr<BackgroundProcess> start() {
    auto process = test_support::serve(home);
    EXPECT_TRUE(process->wait_for_err(serving_line())) << process->err();
    return process;
  }

  json write_event(const std::string& id) const {
    return invocation(home, id, "computer.Directory.write_file", home.user_home,
                      {{"path", "out/" + id + ".txt"}, {"content", written_content(id)}});
  }
  json patch_event(const std::string& id, const std::string& file) const {
    return invocation(home, id, "computer.Directory.apply_patch", home.user_home,
                      {{"patch", append_marker(id, file)}});
  }
  json read_event(const std::string& id) const {
    return invocation(home, id, "computer.Directory.read_file", home.user_home, {{"path", "fixed.txt"}});
  }

  // How often each id's marker appears in `file`.
  std::map<std::string, int> markers(const std::string& file = "log.txt") const {
    std::map<std::string, int> counts;
    for (const std::string& line : lines_of(test_support::read_file(work(file)))) {
      if (line.starts_with("marker ")) ++counts[line.substr(7)];
    }
    return counts;
  }

  DevServer server;
  EnrolledHome home{server};
};

enum class Tool { Write, Patch, Read };

// A patch of the campaign appends to a log of its own, made before it is
// queued: a second run shows as a second marker line.
std::string patch_log(const std::string& id) { return "logs/" + id + ".log"; }
std::string patch_log_header(const std::string& id) { return "log of " + id + "\n"; }

struct Figures {
  int kills = 0;
  int early_kills = 0;  // killed without waiting for the announcement
  int cycles = 0;
  double killing_seconds = 0;
  std::map<Tool, int> by_tool;
  int lost = 0;             // no settlement at the end
  int uncertain = 0;        // settled as cut short by a restart
  int ran_twice = 0;        // a patch whose marker is there more than once
  int differing = 0;        // deliveries of one invocation with different bodies
  int run_again = 0;        // ran twice (either of the two above)
  int replayed_early = 0;   // ... while a lease opened before its first recording was serving
  int missing_effects = 0;  // completed, but the file does not show it
  int torn = 0;             // cut short with its file neither before nor after
  int redelivered = 0;      // settlements the server got more than once

  std::string text(std::size_t invocations, double wall_seconds) const {
    std::ostringstream out;
    out << "kill campaign: " << kills << " kills (" << early_kills << " before the announcement) in "
        << killing_seconds << " s; " << invocations << " invocations (" << at(Tool::Patch) << " apply_patch, "
        << at(Tool::Write) << " write_file, " << at(Tool::Read) << " read_file); " << lost
        << " without settlement; " << uncertain << " settled uncertain; " << ran_twice
        << " patches run twice or more; " << differing << " invocations settled with differing bodies; "
        << run_again << " invocations run again in all, " << replayed_early
        << " of them by a process whose fresh lease opened before their first settlement was recorded; "
        << missing_effects << " completed without their effect; " << torn << " uncertain with a torn file; "
        << redelivered << " settlements delivered more than once; wall time " << wall_seconds << " s";
    return out.str();
  }
  int at(Tool tool) const { return by_tool.contains(tool) ? by_tool.at(tool) : 0; }
};

TEST_F(KillCampaign, RandomKillsNeitherLoseNorRepeatWork) {
  const auto soak_seconds = environment_number("TAVIK_KILL_CAMPAIGN_SECONDS");
  const int kill_target = static_cast<int>(environment_number("TAVIK_KILL_CAMPAIGN_KILLS").value_or(500));
  const auto seed = environment_number("TAVIK_KILL_CAMPAIGN_SEED").value_or(std::random_device{}());
  const auto began = Clock::now();
  const Clock::duration kill_phase = soak_seconds ? Clock::duration(std::chrono::seconds(*soak_seconds))
                                                  : Clock::duration(std::chrono::seconds(150));
  std::cout << "kill campaign seed " << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));

  std::mt19937_64 random(seed);
  auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
  auto between = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  Figures figures;
  std::map<std::string, Tool> queued;    // every invocation, by id
  std::vector<std::int64_t> kill_times;  // µs since the epoch, as the server's records
  std::vector<std::string> order;
  std::filesystem::create_directories(work("logs"));
  auto queue_some = [&](int at_most) {
    int count = between(1, at_most);
    for (int i = 0; i < count; ++i) {
      // Unique: the cycle and a running number.
      std::string serial = std::to_string(figures.cycles) + "-" + std::to_string(order.size());
      int pick = between(0, 99);
      Tool tool = pick < 40 ? Tool::Patch : pick < 80 ? Tool::Write : Tool::Read;
      std::string id = (tool == Tool::Patch ? "patch-" : tool == Tool::Write ? "write-" : "read-") + serial;
      json event;
      if (tool == Tool::Patch) {
        test_support::write_file(work(patch_log(id)), patch_log_header(id));
        event = patch_event(id, patch_log(id));
      } else {
        event = tool == Tool::Write ? write_event(id) : read_event(id);
      }
      server.enqueue_event(home.computer_id, event);
      queued.emplace(id, tool);
      order.push_back(id);
    }
  };
  auto kill_delay = [&] { return std::chrono::milliseconds(between(2, 100)); };
  auto keep_killing = [&] {
    if (soak_seconds) return Clock::now() - began < kill_phase;
    return figures.kills < kill_target && Clock::now() - began < kill_phase;
  };

  while (keep_killing() && !HasFailure()) {
    ++figures.cycles;
    // Work that waits for the next start arrives with the lease's replay.
    if (chance(0.2)) queue_some(3);
    auto process = test_support::serve(home);
    if (chance(0.25)) {
      // Somewhere in the start: recovery, the lease, the first uploads.
      ++figures.early_kills;
      std::this_thread::sleep_for(kill_delay());
    } else {
      ASSERT_TRUE(process->wait_for_err(serving_line())) << "cycle " << figures.cycles << ":\n" << process->err();
      queue_some(4);
      std::this_thread::sleep_for(kill_delay());
    }
    process->signal(SIGKILL);
    kill_times.push_back(wall_us());
    ProcessOutcome ended = process->wait();
    // It must not have ended by itself: every start serves until killed.
    ASSERT_EQ(ended.signal, SIGKILL) << "cycle " << figures.cycles << ", exit status " << ended.exit_status
                                     << ":\n" << ended.err;
    ++figures.kills;
  }
  figures.killing_seconds = std::chrono::duration<double>(Clock::now() - began).count();

  // The last start runs until every invocation is settled, then stops in order.
  auto last = start();
  ASSERT_TRUE(last->running());
  const auto settle_guard = soak_seconds ? std::chrono::seconds(300) : std::chrono::seconds(45);
  json kept = wait_for_settlements(server, order, settle_guard);
  last->signal(SIGTERM);
  ProcessOutcome stopped = last->wait();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;

  // What is wrong, one line each; the figures count them by kind.
  std::vector<std::string> problems;
  auto problem = [&problems](const std::string& id, const std::string& what) { problems.push_back(id + ": " + what); };

  std::map<std::string, std::vector<json>> posts = posted_bodies(server);
  // An invocation that runs again may have been replayed by a lease that
  // opened before its settlement was recorded, and served until then.
  std::vector<std::int64_t> leases;
  for (const json& lease : server.requests("events")) leases.push_back(lease["received_at_us"].get<std::int64_t>());
  std::map<std::string, std::int64_t> first_recorded;
  for (const json& post : server.requests("settlements")) {
    if (post["status"] == 200 && post["json"].is_object()) {
      first_recorded.emplace(post["json"]["invocation_id"].get<std::string>(),
                             post["received_at_us"].get<std::int64_t>());
    }
  }
  auto replayed_by_an_early_lease = [&](const std::string& id) {
    if (!first_recorded.contains(id)) return false;
    std::int64_t recorded = first_recorded.at(id);
    std::optional<std::int64_t> lease;
    for (std::int64_t opened : leases) {
      if (opened < recorded) lease = opened;
    }
    if (!lease) return false;
    for (std::int64_t killed : kill_times) {
      if (killed > *lease && killed < recorded) return false;
    }
    return true;
  };
  auto ran_again = [&](const std::string& id) {
    ++figures.run_again;
    bool early = replayed_by_an_early_lease(id);
    if (early) ++figures.replayed_early;
    return std::string(early ? " (replayed by a lease that opened before it was recorded)" : "");
  };
  for (const std::string& id : order) {
    Tool tool = queued.at(id);
    ++figures.by_tool[tool];
    // No outcome lost.
    if (!kept.contains(id)) {
      ++figures.lost;
      problem(id, "no settlement");
      continue;
    }
    const json& body = kept[id]["body"];
    const json& outcome = body["outcome"];
    const bool completed = outcome["status"] == "completed";
    if (body["invocation_id"] != id) problem(id, "settled as " + body["invocation_id"].dump());
    if (!completed) {
      // The one way to end without an outcome: a kill while it ran.
      ++figures.uncertain;
      if (outcome != kUncertain || body["termination"] != "execution_uncertain") {
        problem(id, "neither completed nor cut short by a restart: " + body.dump());
      }
    }
    const int deliveries = kept[id]["deliveries"].get<int>();
    if (deliveries > 1) ++figures.redelivered;

    // Every delivery of one invocation carried the same body, the one kept.
    const std::vector<json>& bodies = posts[id];
    if (static_cast<std::size_t>(deliveries) != bodies.size()) {
      problem(id, std::to_string(deliveries) + " deliveries counted, " + std::to_string(bodies.size()) + " posted");
    }
    bool same = true;
    for (const json& posted : bodies) same = same && posted == body;
    if (!same) {
      ++figures.differing;
      std::string statuses;
      for (const json& posted : bodies) statuses += " " + posted["outcome"]["status"].get<std::string>();
      problem(id, "deliveries with different bodies, outcomes in order:" + statuses + ran_again(id));
    }

    switch (tool) {
      case Tool::Patch: {
        const std::string before = patch_log_header(id);
        const std::string after = before + "marker " + id + "\n";
        std::string content = test_support::read_file(work(patch_log(id)));
        int count = markers(patch_log(id))[id];
        // Never twice; exactly once when it completed.
        if (count > 1) {
          ++figures.ran_twice;
          problem(id, "the patch ran " + std::to_string(count) + " times (" + outcome["status"].get<std::string>() +
                          ")" + (same ? ran_again(id) : ""));
        } else if (completed && content != after) {
          if (count == 0) ++figures.missing_effects;
          problem(id, "completed, but its log is " + json(content).dump());
        } else if (!completed && content != before && content != after) {
          // Cut short while it wrote the file.
          ++figures.torn;
          if (!after.starts_with(content)) problem(id, "cut short, and its log is " + json(content).dump());
        }
        break;
      }
      case Tool::Write: {
        std::string path = work("out/" + id + ".txt");
        bool exists = std::filesystem::exists(path);
        std::string content = exists ? test_support::read_file(path) : "";
        if (completed && content != written_content(id)) {
          ++figures.missing_effects;
          problem(id, "completed, but the file " + (exists ? "holds " + json(content).dump() : "is missing"));
        } else if (!completed && exists && content != written_content(id)) {
          ++figures.torn;
          if (!written_content(id).starts_with(content)) {
            problem(id, "cut short, and the file holds " + json(content).dump());
          }
        }
        break;
      }
      case Tool::Read:
        if (completed && outcome["result"]["value"] != kFixedContent) problem(id, "read " + outcome.dump());
        break;
    }
  }

  const double wall_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::string text = figures.text(order.size(), wall_seconds);
  std::cout << text << std::endl;
  RecordProperty("figures", text);

  std::ostringstream listed;
  for (std::size_t i = 0; i < problems.size() && i < 40; ++i) listed << "  " << problems[i] << "\n";
  if (problems.size() > 40) listed << "  ... and " << problems.size() - 40 << " more\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems (seed " << seed << "):\n"
                                << listed.str() << text;
}

// An outcome the server has recorded is not run again when the server sends
// its invocation again, even after the restart that delivered it.
TEST_F(KillCampaign, AnInvocationRecordedAfterARestartDoesNotRunAgainWhenSentAgain) {
  server.add_fault({{"kind", "respond"}, {"endpoint", "settlements"}, {"status", 503}, {"times", 0}});
  auto first = start();
  json event = patch_event("patch-once", "log.txt");
  server.enqueue_event(home.computer_id, event);
  // The outcome is on disk before its upload; the server turns the upload away.
  json refused = server.wait_for_requests("settlements", 1);
  ASSERT_GE(refused.size(), 1u);
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait().signal, SIGKILL);
  ASSERT_EQ(markers()["patch-once"], 1);

  server.clear_faults();
  auto second = start();
  json kept = wait_for_settlements(server, {"patch-once"}, std::chrono::seconds(60));
  ASSERT_TRUE(kept.contains("patch-once"));
  ASSERT_TRUE(kept["patch-once"]["recorded"].get<bool>());
  const json recorded_body = kept["patch-once"]["body"];
  EXPECT_EQ(recorded_body["outcome"]["status"], "completed") << recorded_body.dump();
  EXPECT_EQ(markers()["patch-once"], 1);

  // The server decided to send it again before the settlement arrived.
  const std::int64_t sent_again = wall_us();
  server.enqueue_event(home.computer_id, event);
  // Settled again, from what the Computer kept, not by a second run.
  auto settled_again = [&] {
    for (const json& post : server.requests("settlements")) {
      if (post["received_at_us"].get<std::int64_t>() > sent_again && post["json"].is_object() &&
          post["json"]["invocation_id"] == "patch-once") {
        return true;
      }
    }
    return false;
  };
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!settled_again() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(settled_again()) << "the second delivery was not settled";

  // Whatever was still queued is answered by the orderly stop.
  second->signal(SIGTERM);
  ProcessOutcome stopped = second->wait();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  std::vector<json> bodies = posted_bodies(server)["patch-once"];
  for (const json& body : bodies) EXPECT_EQ(body, recorded_body);
  EXPECT_EQ(markers()["patch-once"], 1) << test_support::read_file(work("log.txt"));
}

// Patches of one file that arrive together each add their line, and none
// loses what was in the file before.
TEST_F(KillCampaign, PatchesOfOneFileArrivingTogetherKeepEveryLine) {
  auto process = start();
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("together-" + std::to_string(i));
    server.enqueue_event(home.computer_id, patch_event(ids.back(), "log.txt"));
  }
  json kept = wait_for_settlements(server, ids, std::chrono::seconds(60));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait().exit_status, 0);

  std::string log = test_support::read_file(work("log.txt"));
  EXPECT_TRUE(log.starts_with(kLogHeader)) << log;
  std::map<std::string, int> marks = markers();
  int missing = 0;
  for (const std::string& id : ids) {
    ASSERT_TRUE(kept.contains(id)) << id;
    EXPECT_EQ(kept[id]["body"]["outcome"]["status"], "completed") << kept[id].dump();
    if (marks[id] != 1) ++missing;
  }
  EXPECT_EQ(missing, 0) << missing << " of " << ids.size() << " lines are not in the file once:\n" << log;
}

}  // namespace
