// The real tavik-devserver and the real `tavik-link run` (no tray) enrolled
// with it, in a work directory, for the benchmarks that measure the whole
// program; and the small process helpers they share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking_http.h"
#include "durable_rates.h"
#include "platform/platform.h"

namespace bench {

namespace http = devserver::blocking_http;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `args` with exactly `env`, standard output and standard error to
// the two files, standard input from `stdin_fd` or /dev/null.
inline pid_t spawn_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& out, const std::string& err, int stdin_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start " + args[0]);
  return pid;
}

// The contents of `file` once they hold `text` (30 s at most).
inline std::string wait_for(const std::string& file, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    std::string contents = slurp(file);
    if (contents.find(text) != std::string::npos) return contents;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("timed out waiting for '" + text + "' in " + file + ": " + slurp(file));
}

inline nlohmann::json call(const http::ServerAddress& server, const std::string& method, const std::string& target,
                           const nlohmann::json& body = nullptr) {
  http::Request request{method, target, {}, {}};
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  auto answer = http::send(server, request, std::chrono::seconds(60));
  if (!answer || answer->status / 100 != 2) die(method + " " + target + " failed");
  return nlohmann::json::parse(answer->body);
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct ProcessUse {
  double cpu_seconds;  // user + system
  long rss_kib;
};

inline ProcessUse use_of(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) all.push_back(field);
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 here).
  double ticks = std::stod(all.at(11)) + std::stod(all.at(12));
  long rss = 0;
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)), rss};
}

// The devserver on a free loopback port and a Computer enrolled with it,
// serving from `<work>/computer`, with `<work>/user` as its HOME. Both are
// started by the constructor and ended by stop() or the destructor.
class LiveComputer {
 public:
  explicit LiveComputer(std::string work) : work_(std::move(work)) {
    std::filesystem::create_directories(work_ + "/user");
    std::filesystem::create_directories(work_ + "/computer");

    // The server ends when our end of its standard input closes.
    int feed[2];
    if (computer::platform::pipe_cloexec(feed) != 0) die("pipe");
    server_pid_ = spawn_process({TAVIK_DEVSERVER_BIN, "--port", "0", "--stop-on-stdin-eof"}, {},
                                work_ + "/server.out", work_ + "/server.err", feed[0]);
    ::close(feed[0]);
    server_feed_ = feed[1];
    std::string banner = wait_for(work_ + "/server.out", "listening on");
    url_ = banner.substr(banner.find("http"));
    url_ = url_.substr(0, url_.find_first_of(" \n"));
    auto server = http::parse_url(url_);
    if (!server) die("bad url " + url_);
    server_ = *server;

    nlohmann::json identity = call(server_, "POST", "/operator/computers", nlohmann::json::object());
    computer_id_ = identity["computer_id"];
    std::ofstream(work_ + "/computer/config.json")
        << nlohmann::json{{"vornServerUrl", url_}, {"computerId", computer_id_}, {"credential", identity["credential"]}}
               .dump();

    link_pid_ = spawn_process({TAVIK_LINK_BIN, "run", "--home", work_ + "/computer"},
                              {"HOME=" + work_ + "/user", "TAVIK_COMPUTER_NO_TRAY=1"}, work_ + "/link.out",
                              work_ + "/link.err");
    wait_for(work_ + "/link.err", "is serving");
  }
  ~LiveComputer() { stop(); }
  LiveComputer(const LiveComputer&) = delete;
  LiveComputer& operator=(const LiveComputer&) = delete;

  // SIGTERM to the Computer and a wait for its end, then the server's.
  void stop() {
    int status = 0;
    if (link_pid_ > 0) {
      ::kill(link_pid_, SIGTERM);
      ::waitpid(link_pid_, &status, 0);
      link_pid_ = -1;
    }
    if (server_pid_ > 0) {
      ::close(server_feed_);
      ::waitpid(server_pid_, &status, 0);
      server_pid_ = -1;
    }
  }

  const std::string& work() const { return work_; }
  const http::ServerAddress& server() const { return server_; }
  const std::string& computer_id() const { return computer_id_; }
  pid_t link_pid() const { return link_pid_; }
  pid_t server_pid() const { return server_pid_; }

  // Queues one event for this Computer at the server.
  void send_event(const std::string& type, const nlohmann::json& payload) const {
    call(server_, "POST", "/operator/events", {{"computer_id", computer_id_}, {"type", type}, {"payload", payload}});
  }

 private:
  std::string work_;
  std::string url_;
  http::ServerAddress server_;
  std::string computer_id_;
  pid_t server_pid_ = -1;
  int server_feed_ = -1;
  pid_t link_pid_ = -1;
};

}  // namespace bench
