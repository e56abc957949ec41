// A Computer home enrolled at a tavik-devserver, the invocations the server
// sends to it, and the real tavik-link serving it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background_process.h"
#include "support/devserver.h"
#include "support/test_support.h"

namespace test_support {

struct EnrolledHome {
  explicit EnrolledHome(const DevServer& server) {
    std::filesystem::create_directories(user_home);
    std::filesystem::create_directories(home);
    auto identity = server.add_computer();
    computer_id = identity.computer_id;
    credential = identity.credential;
    write_file(home + "/config.json", nlohmann::json{{"vornServerUrl", server.url()},
                                                     {"computerId", computer_id},
                                                     {"credential", credential}}
                                          .dump());
  }

  TempDir dir;
  std::string user_home = dir / "user";  // HOME of the process, and where the tools work
  std::string home = dir / "computer";   // the Computer home
  std::string computer_id;
  std::string credential;
};

// The event data of one tool invocation for `home`'s Computer, working in `directory`.
inline nlohmann::json invocation(const EnrolledHome& home, const std::string& invocation_id,
                                 const std::string& tool_name, const std::string& directory,
                                 const nlohmann::json& args) {
  std::string receiver_type = tool_name.substr(0, tool_name.rfind('.'));
  nlohmann::json payload{
      {"invocationId", invocation_id},
      {"toolName", tool_name},
      {"threadId", "thread-1"},
      {"arguments",
       {{"self", {{"type", receiver_type}, {"state", {{"computerId", home.computer_id}, {"path", directory}}}}},
        {"args", args}}}};
  return {{"type", "computer.tool.execute"}, {"payload", payload}};
}

// The trusted owner of the commands an agent starts: the agent thread
// `thread_id` of `subject_id` in the application `app_id`. The server sends
// the thread as the owner's agent too, and the invocation carries the same
// application and thread.
struct Agent {
  std::string app_id = "app-1";
  std::string subject_id = "subject-1";
  std::string thread_id = "thread-1";

  nlohmann::json owner() const {
    return {{"appId", app_id}, {"subjectId", subject_id}, {"threadId", thread_id}, {"agentId", thread_id}};
  }
};

// The receiver state of `directory` on `home`'s Computer.
inline nlohmann::json directory_state(const EnrolledHome& home, const std::string& directory) {
  return {{"computerId", home.computer_id}, {"path", directory}};
}

// The event data of one command tool invocation by `agent`. `state` is the
// receiver's state: a directory's for computer.Directory.command, the state a
// previous answer handed back for computer.Command.collect and .stop.
inline nlohmann::json command_invocation(const std::string& invocation_id, const std::string& tool_name,
                                         const nlohmann::json& state, const nlohmann::json& args,
                                         const Agent& agent) {
  std::string receiver_type = tool_name.substr(0, tool_name.rfind('.'));
  nlohmann::json payload{{"invocationId", invocation_id},
                         {"toolName", tool_name},
                         {"threadId", agent.thread_id},
                         {"appId", agent.app_id},
                         {"commandOwner", agent.owner()},
                         {"arguments", {{"self", {{"type", receiver_type}, {"state", state}}}, {"args", args}}}};
  return {{"type", "computer.tool.execute"}, {"payload", payload}};
}

// The event data of a server request about commands
// ("computer.command.stop", "computer.command.stop_owner", "computer.command.transfer").
inline nlohmann::json command_request(const std::string& type, const nlohmann::json& payload) {
  return {{"type", type}, {"payload", payload}};
}

// `tavik-link run` serving `home` without a tray.
inline std::unique_ptr<BackgroundProcess> serve(const EnrolledHome& home) {
  return std::make_unique<BackgroundProcess>(
      ProcessRequest{TAVIK_LINK_BIN,
                     {"run", "--home", home.home},
                     {"HOME=" + home.user_home, "HOSTNAME=test-mac", "TAVIK_COMPUTER_NO_TRAY=1"},
                     {}},
      home.dir.path());
}

// Waits until the server holds a settlement for each id, at most `guard`;
// gives what the server holds then.
inline nlohmann::json wait_for_settlements(const DevServer& server, const std::vector<std::string>& ids,
                                           std::chrono::steady_clock::duration guard = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    nlohmann::json kept = server.settlements();
    bool all = true;
    for (const auto& id : ids) all = all && kept.contains(id);
    if (all || std::chrono::steady_clock::now() >= deadline) return kept;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends the management request `id` to the Computer `computer_id` and waits,
// at most `guard`, for the outcome it posts; null when none came.
inline nlohmann::json send_management_request(const DevServer& server, const std::string& computer_id,
                                              const std::string& id, const std::string& operation,
                                              const std::string& working_directory, const nlohmann::json& params,
                                              std::chrono::steady_clock::duration guard = std::chrono::seconds(30)) {
  server.enqueue_event(computer_id, {{"type", "computer.management.request"},
                                     {"payload",
                                      {{"requestId", id},
                                       {"operation", operation},
                                       {"workingDirectory", working_directory},
                                       {"params", params}}}});
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json results = server.op("GET", "/operator/management-results")["results"];
    for (const nlohmann::json& result : results) {
      if (result["body"]["requestId"] == id) return result["body"]["outcome"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

}  // namespace test_support
