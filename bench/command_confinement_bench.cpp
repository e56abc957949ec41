// Measures what confining a command costs at its start: the time from the
// call to spawn to the first byte of output of `echo x`, read from the
// shell's pipe, for
//  (a) the unconfined start (posix_spawn),
//  (b) the confined start as the runner makes it under a scope of two
//      folders: the Landlock ruleset built for the command, then the
//      clone-and-exec start that enters it;
//  (c) the confined start's way of starting without a ruleset, to tell the
//      cost of the start from the cost of Landlock.
// The variants take turns, so that drift of the machine touches them alike.
// Prints median and p90 of each and the ratio of (b) to (a).
//
// Usage: command_confinement_bench [starts per variant, default 400]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/confined_spawn.h"
#include "platform/landlock.h"
#include "platform/platform.h"
#include "scope/landlock_rules.h"
#include "tools/command_process.h"

extern char** environ;

namespace {

using namespace computer::tools;
using namespace computer::tools::command_process;
using Clock = std::chrono::steady_clock;
using computer::UniqueFd;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "command_confinement_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads until the first byte; gives the time it came. Then drains to the end.
Clock::time_point first_byte(int fd) {
  char buffer[256];
  Clock::time_point first{};
  bool seen = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0 && !seen) {
      first = Clock::now();
      seen = true;
    }
    if (got == 0) break;
    if (got < 0 && errno != EINTR) die("read failed");
  }
  if (!seen) die("no output");
  return first;
}

double through_spawn(const std::string& cwd, const Confinement* confinement) {
  auto begun = Clock::now();
  auto child = spawn("echo x", cwd, confinement);
  if (!child) die("spawn: " + child.error().message);
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();  // closed with the function: nothing is written to it
  auto first = first_byte(out.get());
  auto status = child->wait();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) die("the command failed");
  return std::chrono::duration<double, std::micro>(first - begun).count();
}

double through_clone_without_ruleset(const std::string& cwd) {
  auto begun = Clock::now();
  int fds[2];
  if (computer::platform::pipe_cloexec(fds) != 0) die("pipe");
  std::string shell = "/bin/sh", dash_c = "-c", text = "echo x";
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  computer::platform::ConfinedSpawn spawn;
  spawn.program = "/bin/sh";
  spawn.argv = argv;
  spawn.envp = environ;
  spawn.cwd = cwd.c_str();
  spawn.stdout_fd = fds[1];
  spawn.stderr_fd = fds[1];
  pid_t pid = computer::platform::spawn_confined(spawn);
  ::close(fds[1]);
  if (pid < 0) die("spawn_confined failed");
  auto first = first_byte(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::micro>(first - begun).count();
}

struct Figures {
  double median;
  double p90;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.5), at(0.9)};
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 400;
  if (count < 1) die("usage: command_confinement_bench [starts per variant]");
  if (computer::platform::landlock_abi() <= 0) die("the kernel lacks Landlock: nothing to compare");

  char base_template[] = "/tmp/confinement-bench-XXXXXX";
  if (::mkdtemp(base_template) == nullptr) die("mkdtemp");
  const std::string base = base_template;
  const std::string work = base + "/work", docs = base + "/docs", tmp = base + "/tmp";
  for (const std::string& dir : {work, docs, tmp}) ::mkdir(dir.c_str(), 0700);
  computer::scope::Scope scope({{work, false}, {docs, true}});
  Confinement confinement{computer::scope::command_rules(scope, tmp), tmp};

  // Warm the page cache and the shell.
  for (int i = 0; i < 20; ++i) {
    through_spawn(work, nullptr);
    through_spawn(work, &confinement);
  }
  std::vector<double> plain, confined, bare;
  for (int i = 0; i < count; ++i) {
    plain.push_back(through_spawn(work, nullptr));
    confined.push_back(through_spawn(work, &confinement));
    bare.push_back(through_clone_without_ruleset(work));
  }
  Figures a = figures(plain), b = figures(confined), c = figures(bare);
  std::printf("command start, spawn -> first output of `echo x`, %d starts each (Landlock ABI %d):\n", count,
              computer::platform::landlock_abi());
  std::printf("  (a) unconfined (posix_spawn):                median %.0f us, p90 %.0f us\n", a.median, a.p90);
  std::printf("  (b) confined (ruleset built + Landlock):     median %.0f us, p90 %.0f us\n", b.median, b.p90);
  std::printf("  (c) confined start without a ruleset:        median %.0f us, p90 %.0f us\n", c.median, c.p90);
  std::printf("  ratio (b)/(a): median %.3f, p90 %.3f (goal <= 1.2)\n", b.median / a.median, b.p90 / a.p90);

  std::string cleanup = "rm -rf '" + base + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
