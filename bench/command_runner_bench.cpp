// Shell commands as the Computer runs them, through the real code paths:
//  (1) drain throughput: `head -c <MiB>M /dev/zero` spawned in its own group,
//      both pipes drained into a command output file (quota raised to twice
//      the size), measured until the completion is published, which includes
//      the flush of the output file and the finished-command record. Next to
//      it, in alternated runs (best of 3 of each): `dd if=/dev/zero bs=64k
//      conv=fsync` into the same directory; `head ... | dd bs=64k
//      conv=fsync`, the same bytes through a pipe into a file; and the same
//      drain with the bytes dropped instead of written, for what the pipe and
//      the hand-over of each chunk to the blocking pool cost alone;
//  (2) the time from the exit of a command's last process (a background
//      member that prints the wall clock as its last act) to the command's
//      end being visible to CommandRunner::collect, median and p99 over 200
//      commands started through the runner, owned (record, terminal report
//      and commit marker) and not owned (record only);
//  (3) the CPU of the real `tavik-link run` while 32 commands started by
//      `computer.Directory.command` invocations run `sleep 600`, over 60 s,
//      next to its CPU over as long with nothing to do, before the commands;
//  (4) the latency of collect (seconds 0) on a command that already
//      finished: registered, rebuilt from disk after a later start reclaimed
//      it, and rebuilt by a fresh runner over the same directory.
//
// Usage: command_runner_bench [seconds for (3), default 60] [MiB for (1), default 256]
//                             [commands for (2), default 200]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "durable_rates.h"
#include "live_computer.h"
#include "tools/command_output.h"
#include "tools/command_process.h"
#include "tools/command_runner.h"
#include "tools/command_runner/output_file.h"
#include "tools/random.h"

namespace {

namespace asio = boost::asio;
namespace process = computer::tools::command_process;
using bench::Clock;
using bench::die;
using bench::percentile;
using computer::tools::CommandRunner;
using computer::tools::CommandUpdate;
using computer::tools::ToolResult;
using computer::tools::command_output::CommandOutput;
using nlohmann::json;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr int kRounds = 3;

// Runs the io_context until `done()` holds.
template <typename Done>
void run_until(asio::io_context& io, Done done, std::chrono::seconds guard = std::chrono::seconds(120)) {
  auto deadline = Clock::now() + guard;
  while (!done()) {
    if (Clock::now() > deadline) die("timed out");
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

// Runs `task` on `io` to its end and returns its value. The io_context also
// runs whatever else is pending on it (reapers, the group poller) meanwhile.
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr escaped;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    escaped = error;
    result.emplace(std::move(value));
  });
  run_until(io, [&] { return result.has_value(); });
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*result);
}

std::string make_directory(const std::string& parent, const std::string& name) {
  std::string pattern = parent + "/" + name + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a directory in " + parent);
  return pattern;
}

long long wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json owner() {
  return {{"agentId", "bench-thread"}, {"appId", "bench-app"}, {"subjectId", "bench-subject"},
          {"threadId", "bench-thread"}};
}

// ---------------------------------------------------------------------------
// (1) Drain throughput

// The output file, or nothing when the bytes are to be dropped, with a
// count of the appends and the instant of the last.
class CountingSink final : public process::OutputSink {
 public:
  explicit CountingSink(std::shared_ptr<CommandOutput> output) {
    if (output) file_.emplace(std::move(output));
  }
  ToolResult<bool> append(std::string_view bytes) override {
    ++appends_;
    ToolResult<bool> appended = true;
    if (file_) {
      appended = file_->append(bytes);
    } else {
      dropped_ += bytes.size();
    }
    last_append_ = Clock::now();
    return appended;
  }
  ToolResult<void> close() override { return file_ ? file_->close() : ToolResult<void>(); }
  std::string path() const override { return file_ ? file_->path() : "/dev/null"; }
  std::uint64_t bytes() const override { return file_ ? file_->bytes() : dropped_; }

  // Read once the command has ended.
  long appends() const { return appends_; }
  Clock::time_point last_append() const { return last_append_; }

 private:
  std::optional<computer::tools::command_runner::OutputFile> file_;
  // Written under the command's output guard, one append at a time.
  std::uint64_t dropped_ = 0;
  long appends_ = 0;
  Clock::time_point last_append_;
};

struct DrainRun {
  double seconds;        // spawn -> completion published
  double drain_seconds;  // spawn -> last chunk appended
  double record_seconds;  // the flush of the output file and the record
  long appends;
};

// Spawns `head -c <mib>M /dev/zero` and waits for its completion to be
// published with all of its output appended: into a new output file whose
// record is then written (`to_file`), or dropped with no record.
DrainRun drain_run(asio::io_context& io, const std::string& directory, std::int64_t mib, bool to_file) {
  Clock::time_point start = Clock::now();
  std::shared_ptr<CommandOutput> output;
  if (to_file) {
    auto created = CommandOutput::create({directory, 2 * mib * kMiB, CommandRunner::kPreviewBytes});
    if (!created) die(created.error().message);
    output = std::move(*created);
  }
  auto sink = std::make_shared<CountingSink>(output);
  auto child = process::spawn("head -c " + std::to_string(mib) + "M /dev/zero", directory);
  if (!child) die("spawn: " + child.error().message);
  auto state = std::make_shared<process::CommandState>(computer::tools::random::uuid_v4(), directory, sink, false);
  state->attach_tree(child->pid());
  process::RecordEnd end;
  auto record_seconds = std::make_shared<double>(0.0);
  if (to_file) {
    end = [directory, record_seconds](const process::CommandState& ended, std::optional<int> exit_code) {
      Clock::time_point recording = Clock::now();
      auto recorded = process::persist_record(directory, static_cast<std::uint64_t>(CommandRunner::kPreviewBytes),
                                              ended, exit_code, {});
      *record_seconds = bench::seconds_since(recording);
      return recorded;
    };
  }
  process::TaskHandle reaper = process::start(io.get_executor(), std::move(*child), state, std::move(end));
  const auto& completion = state->completion();
  run_until(io, [&] { return completion->finished() || completion->unknown(); });
  double seconds = bench::seconds_since(start);
  if (!completion->finished()) die("drain: " + completion->failure().value_or("no end"));
  if (completion->exit_code() != 0) die("drain: head did not exit with 0");
  if (sink->bytes() != static_cast<std::uint64_t>(mib * kMiB)) die("drain: wrong number of bytes");
  if (state->error()) die("drain: " + *state->error());
  run_until(io, [&] { return reaper.done(); });
  if (output) {
    std::filesystem::remove(output->path());
    std::filesystem::remove(directory + "/command-" + state->id() + ".json");
  }
  return {seconds, std::chrono::duration<double>(sink->last_append() - start).count(), *record_seconds,
          sink->appends()};
}

// Seconds of the dd program writing `mib` MiB in 64 KiB blocks with a final
// fsync into `directory`.
double dd_run(const std::string& directory, std::int64_t mib) {
  std::string target = directory + "/dd.out";
  Clock::time_point start = Clock::now();
  pid_t pid = bench::spawn_process({"/bin/dd", "if=/dev/zero", "bs=64k", "count=" + std::to_string(mib * 16),
                                    "conv=fsync", "of=" + target},
                                   {}, "/dev/null", "/dev/null");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("dd failed");
  double seconds = bench::seconds_since(start);
  std::filesystem::remove(target);
  return seconds;
}

const DrainRun& fastest(const std::vector<DrainRun>& runs) {
  return *std::min_element(runs.begin(), runs.end(),
                           [](const DrainRun& a, const DrainRun& b) { return a.seconds < b.seconds; });
}

// Seconds of the same bytes through a pipe into dd: `head -c <mib>M
// /dev/zero | dd bs=64k conv=fsync`, dd writing what each read of the pipe
// gives, as the drain does.
double piped_dd_run(const std::string& directory, std::int64_t mib) {
  std::string target = directory + "/piped-dd.out";
  Clock::time_point start = Clock::now();
  pid_t pid = bench::spawn_process(
      {"/bin/sh", "-c", "head -c " + std::to_string(mib) + "M /dev/zero | dd bs=64k conv=fsync of=" + target},
      {"PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("head | dd failed");
  double seconds = bench::seconds_since(start);
  if (std::filesystem::file_size(target) != static_cast<std::uintmax_t>(mib * kMiB)) die("head | dd: wrong size");
  std::filesystem::remove(target);
  return seconds;
}

void drain_throughput(const std::string& parent, std::int64_t mib) {
  const std::string directory = make_directory(parent, "command-drain-bench");
  asio::io_context io;
  // Alternated, so that all three see the same state of the disk; the best
  // of each is kept.
  std::vector<DrainRun> drains, dropped;
  std::vector<double> dds, piped_dds;
  for (int round = 0; round < kRounds; ++round) {
    dds.push_back(dd_run(directory, mib));
    piped_dds.push_back(piped_dd_run(directory, mib));
    drains.push_back(drain_run(io, directory, mib, true));
    dropped.push_back(drain_run(io, directory, mib, false));
  }
  std::filesystem::remove_all(directory);
  const double size = static_cast<double>(mib);
  const DrainRun& best = fastest(drains);
  const double drain_rate = size / best.seconds;
  const double dd_rate = size / *std::min_element(dds.begin(), dds.end());
  std::printf("(1) output drain: head -c %lldM /dev/zero -> output file, until the completion is published "
              "(best of %d)\n",
              static_cast<long long>(mib), kRounds);
  std::printf("  drain     %8.1f MiB/s   (runs:", drain_rate);
  for (const DrainRun& run : drains) std::printf(" %.0f", size / run.seconds);
  std::printf(")\n  dd        %8.1f MiB/s   (runs:", dd_rate);
  for (double s : dds) std::printf(" %.0f", size / s);
  std::printf(")\n  ratio     %8.2f (goal >= 0.8)\n", drain_rate / dd_rate);
  std::printf("  best drain: %.0f ms to the last append (%ld appends, %.1f KiB each), %.0f ms more to the end,\n"
              "    of which %.0f ms the flush of the output file and the record\n",
              1000.0 * best.drain_seconds, best.appends, size * 1024.0 / static_cast<double>(best.appends),
              1000.0 * (best.seconds - best.drain_seconds), 1000.0 * best.record_seconds);
  const double piped_rate = size / *std::min_element(piped_dds.begin(), piped_dds.end());
  std::printf("  head | dd  %7.1f MiB/s   (runs:", piped_rate);
  for (double s : piped_dds) std::printf(" %.0f", size / s);
  std::printf("), drain / that = %.2f\n", drain_rate / piped_rate);
  const DrainRun& ceiling = fastest(dropped);
  std::printf("  same drain, bytes dropped instead of written (no file, no record): %.1f MiB/s, "
              "%.0f ms to the last append\n",
              size / ceiling.seconds, 1000.0 * ceiling.drain_seconds);
}

// ---------------------------------------------------------------------------
// (2) Exit of the last process -> end visible to collect

void exit_to_collect(const std::string& parent, int count, bool owned) {
  const std::string directory = make_directory(parent, "command-exit-bench");
  asio::io_context io;
  auto runner = CommandRunner::initialize(directory + "/commands");
  if (!runner) die(runner.error().message);
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    // Sleeps of varied length, so that exits fall anywhere between two checks
    // of the group. The shell exits at once; the background member is last.
    int millis = 20 + (i * 13) % 47;
    char text[128];
    std::snprintf(text, sizeof text, "(sleep 0.%03d; date +%%s%%N) &", millis);
    auto starting = (*runner)->start_internal(text, directory, owned ? std::optional<json>(owner()) : std::nullopt,
                                              "bench-" + std::to_string(i));
    auto started = run_task(io, std::move(starting));
    if (!started) die("start: " + started.error().message);
    // A collect that waits: it returns as soon as the end is published.
    auto collecting = (*runner)->collect(started->id, 30, 0, std::nullopt, std::nullopt);
    ToolResult<CommandUpdate> update = run_task(io, std::move(collecting));
    long long seen = wall_clock_ns();
    if (!update) die("collect: " + update.error().message);
    if (update->is_running || update->completion_unknown || update->exit_code != 0) die("command did not end cleanly");
    long long exited = std::atoll(update->output.c_str());
    if (exited <= 0) die("no timestamp in the output: " + update->output);
    latencies.push_back(static_cast<double>(seen - exited) / 1e6);
  }
  std::printf("(2) exit of the last process -> collect sees the end, %d %s commands: median %.1f ms, p99 %.1f ms, "
              "max %.1f ms\n",
              count, owned ? "owned" : "unowned", percentile(latencies, 0.5), percentile(latencies, 0.99),
              *std::max_element(latencies.begin(), latencies.end()));
  runner->reset();
  std::filesystem::remove_all(directory);
}

// ---------------------------------------------------------------------------
// (3) CPU of the real Computer with 32 idle commands

// Pids of the children of every thread of `pid`.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream listed(bench::slurp(task.path().string() + "/children"));
    for (pid_t child = 0; listed >> child;) children.insert(child);
  }
  return children;
}

struct CpuWindow {
  double cpu_seconds;
  double wall_seconds;
  long rss_kib;
  double percent() const { return 100.0 * cpu_seconds / wall_seconds; }
};

// The CPU `pid` uses over the next `seconds`.
CpuWindow cpu_window(pid_t pid, int seconds) {
  bench::ProcessUse before = bench::use_of(pid);
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  bench::ProcessUse after = bench::use_of(pid);
  return {after.cpu_seconds - before.cpu_seconds, bench::seconds_since(start), after.rss_kib};
}

void idle_computer_cpu(const std::string& parent, int seconds) {
  constexpr int kCommands = 32;
  const std::string work = make_directory(parent, "command-idle-bench");
  bench::LiveComputer live(work);

  // What the Computer costs with nothing to do, for comparison.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  CpuWindow idle = cpu_window(live.link_pid(), seconds);

  Clock::time_point sending = Clock::now();
  const json self{{"type", "computer.Directory"},
                  {"state", {{"computerId", live.computer_id()}, {"path", work + "/user"}}}};
  for (int i = 0; i < kCommands; ++i) {
    json payload{{"invocationId", "idle-" + std::to_string(i)},
                 {"toolName", "computer.Directory.command"},
                 {"threadId", "bench-thread"},
                 {"appId", "bench-app"},
                 {"commandOwner", owner()},
                 {"arguments", {{"self", self}, {"args", {{"command", "sleep 600"}}}}}};
    live.send_event("computer.tool.execute", payload);
  }
  // Each settles after the command tool's first wait, with isRunning true.
  std::uint64_t seen_seq = 0;
  int settled = 0;
  auto settle_deadline = Clock::now() + std::chrono::seconds(300);
  while (settled < kCommands) {
    if (Clock::now() > settle_deadline) die("the commands did not settle");
    json seen = bench::call(live.server(), "GET",
                            "/operator/requests?endpoint=settlements&min_count=1&wait_ms=30000&since=" +
                                std::to_string(seen_seq));
    for (const auto& request : seen["requests"]) {
      seen_seq = std::max(seen_seq, request["seq"].get<std::uint64_t>());
      std::string body = request["json"].dump();
      if (body.find("\"isRunning\":true") == std::string::npos) die("a command did not settle running: " + body);
      ++settled;
    }
  }
  double settling = bench::seconds_since(sending);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::set<pid_t> shells = children_of(live.link_pid());
  CpuWindow busy = cpu_window(live.link_pid(), seconds);
  std::set<pid_t> still = children_of(live.link_pid());
  std::printf("(3) tavik-link run, CPU over %.1f s (%d commands settled running in %.1f s; %zu children before the "
              "window, %zu after):\n",
              busy.wall_seconds, kCommands, settling, shells.size(), still.size());
  std::printf("  with %d commands running `sleep 600`: %.3f s = %.2f%% of one core (goal < 2%%), resident %ld KiB\n",
              kCommands, busy.cpu_seconds, busy.percent(), busy.rss_kib);
  std::printf("  idle, before the commands:          %.3f s = %.2f%% of one core, resident %ld KiB\n",
              idle.cpu_seconds, idle.percent(), idle.rss_kib);
  if (shells.size() != kCommands || still != shells) die("the commands did not all stay running");

  // SIGTERM: the Computer stops every command on its way out.
  live.stop();
  int left = 0;
  for (pid_t shell : shells) {
    if (::kill(shell, 0) == 0) ++left;
  }
  if (left > 0) std::printf("  %d commands outlived the Computer\n", left);
  std::filesystem::remove_all(work);
}

// ---------------------------------------------------------------------------
// (4) collect on a finished command

// Microseconds of one collect (seconds 0) of a command that printed "done".
double collect_latency(asio::io_context& io, CommandRunner& runner, const std::string& id) {
  Clock::time_point start = Clock::now();
  auto collecting = runner.collect(id, 0, 0, std::nullopt, std::nullopt);
  ToolResult<CommandUpdate> update = run_task(io, std::move(collecting));
  double micros = 1e6 * bench::seconds_since(start);
  if (!update) die("collect: " + update.error().message);
  if (update->is_running || update->output != "done\n") die("collect: not the finished command");
  return micros;
}

// Starts `echo done` and waits for its end; returns its id.
std::string finished_command(asio::io_context& io, CommandRunner& runner, const std::string& cwd) {
  auto starting = runner.start_internal("echo done", cwd, owner(), "bench-" + computer::tools::random::uuid_v4());
  auto started = run_task(io, std::move(starting));
  if (!started) die("start: " + started.error().message);
  auto waiting = runner.collect(started->id, 30, 0, std::nullopt, std::nullopt);
  auto ended = run_task(io, std::move(waiting));
  if (!ended || ended->is_running) die("the command did not end");
  return started->id;
}

void finished_collect(const std::string& parent) {
  constexpr int kCollects = 2000;
  const std::string directory = make_directory(parent, "command-collect-bench");
  asio::io_context io;
  auto runner = CommandRunner::initialize(directory + "/commands");
  if (!runner) die(runner.error().message);
  // The start of the second reclaims the first, which from then on is
  // rebuilt from its record for every collect; the second stays registered.
  const std::string on_disk = finished_command(io, **runner, directory);
  const std::string registered = finished_command(io, **runner, directory);

  // Alternated, so that both see the same load of the machine.
  std::vector<double> live, reclaimed;
  for (int i = 0; i < kCollects; ++i) {
    live.push_back(collect_latency(io, **runner, registered));
    reclaimed.push_back(collect_latency(io, **runner, on_disk));
  }
  runner->reset();

  auto fresh = CommandRunner::initialize(directory + "/commands");
  if (!fresh) die(fresh.error().message);
  std::vector<double> restarted;
  for (int i = 0; i < kCollects; ++i) restarted.push_back(collect_latency(io, **fresh, on_disk));
  fresh->reset();

  std::printf("(4) collect (seconds 0) of a finished owned command, %d collects each:\n", kCollects);
  std::printf("  registered                    median %6.1f us, p99 %6.1f us\n", percentile(live, 0.5),
              percentile(live, 0.99));
  std::printf("  from disk, after a reclaim    median %6.1f us, p99 %6.1f us\n", percentile(reclaimed, 0.5),
              percentile(reclaimed, 0.99));
  std::printf("  from disk, fresh runner       median %6.1f us, p99 %6.1f us\n", percentile(restarted, 0.5),
              percentile(restarted, 0.99));
  std::filesystem::remove_all(directory);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::int64_t mib = argc > 2 ? std::atoll(argv[2]) : 256;
  const int commands = argc > 3 ? std::atoi(argv[3]) : 200;
  if (idle_seconds < 1 || mib < 1 || commands < 1) {
    die("usage: command_runner_bench [seconds] [MiB] [commands]");
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp != nullptr ? tmp : "/tmp";

  // Each figure is out before the next is measured, also into a pipe.
  drain_throughput(parent, mib);
  std::fflush(stdout);
  exit_to_collect(parent, commands, true);
  exit_to_collect(parent, commands, false);
  std::fflush(stdout);
  finished_collect(parent);
  std::fflush(stdout);
  idle_computer_cpu(parent, idle_seconds);
  return 0;
}
