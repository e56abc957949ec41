// Snapshot of a 100 MiB file: staging (copy in 64 KiB chunks, hashed on the
// way) and the whole operation, without upload and with the upload to the
// real tavik-devserver over loopback, next to `sha256sum` of the same file in
// the same run. Warm page cache; medians.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking_http.h"
#include "http_client.h"
#include "management/snapshot.h"
#include "management/snapshot_stage.h"
#include "platform/platform.h"
#include "shutdown.h"

namespace {

namespace asio = boost::asio;
namespace snapshot = computer::management::snapshot;
namespace http = devserver::blocking_http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 100 << 20 is 104,857,600 bytes, a multiple of both 8 and 64 KiB.
constexpr std::size_t kFileSize = 100u << 20;
constexpr int kRuns = 5;
constexpr int kUploadRuns = 3;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "snapshot_bench: %s\n", why.c_str());
  std::exit(1);
}

// Seconds as a double, measured on the steady clock.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, sorts it and returns the middle element. With five runs that is index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// argv points into the strings of args, which outlive the posix_spawnp call. posix_spawnp searches
// PATH for args[0]. The child's standard input is either stdin_fd or /dev/null, and its standard
// output goes to `out`, truncated and mode 0600.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, int stdin_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start " + args[0]);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts waitpid; any other error ends the benchmark.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return status;
}

// `sha256sum FILE`, timed from spawn to exit.
double time_sha256sum(const std::string& file, const std::string& out, std::string& digest) {
  auto start = Clock::now();
  pid_t pid = spawn({"sha256sum", file}, out, -1);
  int status = wait_exit(pid);
  double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("sha256sum failed");
  digest = slurp(out).substr(0, 64);
  return elapsed;
}

void write_content(const std::string& path, std::uint64_t seed) {
  std::string content(kFileSize, '\0');
  // The seed is scaled and 1 is added, so seed 0 still gives a nonzero state, which a xorshift
  // generator needs. Each seed gives different content.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  // Each step of xorshift64 writes one 8-byte word in native byte order. kFileSize is a multiple
  // of 8, so every byte gets written.
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(content.data() + i, &state, 8);
  }
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An uploader that stores nothing: the operation without the network.
class NoUpload final : public snapshot::SnapshotUploader {
 public:
  // Reports the blob as stored using the upload's own hash and size, with no I/O.
  asio::awaitable<std::expected<computer::http_client::SnapshotBlob, std::string>> upload_snapshot(
      computer::http_client::BlobUpload upload) override {
    co_return computer::http_client::SnapshotBlob{upload.sha256, upload.byte_size, "application/octet-stream",
                                                  json::object()};
  }
};

// One file-snapshot operation on a fresh io_context (with its blocking pool).
json run_operation(std::shared_ptr<snapshot::SnapshotUploader> uploader, const std::string& directory,
                   const std::string& name, const computer::Shutdown& shutdown) {
  std::optional<json> outcome;
  // Each operation gets a new io_context. io.run() returns once the detached coroutine has
  // finished, and outcome stays empty if it never assigned a result.
  asio::io_context io;
  auto operation = [&]() -> asio::awaitable<void> {
    auto snapshotting = snapshot::file_snapshot(uploader, directory, {{"path", name}, {"app_id", "bench"}},
                                                shutdown.subscribe());
    outcome = co_await std::move(snapshotting);
  };
  asio::co_spawn(io, operation(), asio::detached);
  io.run();
  if (!outcome || (*outcome)["status"] != "completed") fail("snapshot failed: " + (outcome ? outcome->dump() : ""));
  return *outcome;
}

// MiB/s is 100 divided by seconds; for example, 0.25 s prints 400 MiB/s.
void print_rate(const char* what, double seconds) {
  const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  std::printf("  %-58s %8.1f ms  %7.0f MiB/s\n", what, seconds * 1e3, mib / seconds);
}

}  // namespace

int main() {
  const std::string work = std::filesystem::temp_directory_path() / ("snapshot-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const std::string file = work + "/data.bin";
  write_content(file, 1);

  // Warm the page cache, then alternate the two measurements.
  std::string sum_digest;
  // This first run is not timed. It loads the file into the page cache and sets sum_digest, the
  // reference every stage is checked against.
  time_sha256sum(file, work + "/sum.out", sum_digest);
  std::vector<double> sums, stages, drops, operations;
  computer::Shutdown shutdown;
  auto no_upload = std::make_shared<NoUpload>();
  for (int i = 0; i < kRuns; ++i) {
    sums.push_back(time_sha256sum(file, work + "/sum.out", sum_digest));

    auto start = Clock::now();
    auto staged = snapshot::stage(work, snapshot::SnapshotRequest{.path = "data.bin", .app_id = "bench", .file_only = false, .max_bytes = std::nullopt});
    stages.push_back(seconds_since(start));
    if (!staged) fail("stage failed: " + staged.error().message);
    // A staged hash that differs from sha256sum's stops the benchmark, so a wrong hash is never
    // timed.
    if (staged->sha256() != sum_digest) fail("digest differs from sha256sum's");
    start = Clock::now();
    // Replacing the expected value destroys the staged copy, and that destruction is what the drop
    // figure measures.
    staged = std::unexpected(snapshot::SnapshotError{});
    drops.push_back(seconds_since(start));

    start = Clock::now();
    // The same file each time, with the uploader that sends nothing.
    run_operation(no_upload, work, "data.bin", shutdown);
    operations.push_back(seconds_since(start));
  }

  // The real dev server: it ends when our end of its standard input closes.
  int feed[2];
  if (computer::platform::pipe_cloexec(feed) != 0) fail("pipe");
  // The server's standard input is the pipe's read end. That end is closed here right after the
  // spawn, so only the server holds it, and closing feed[1] later gives it end of file.
  pid_t server_pid = spawn({TAVIK_DEVSERVER_BIN, "--port", "0", "--stop-on-stdin-eof"}, work + "/server.out", feed[0]);
  ::close(feed[0]);
  std::string banner;
  // Polls the server's output every 10 ms, up to 3000 times (30 s), for the banner.
  for (int i = 0; i < 3000 && banner.find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    banner = slurp(work + "/server.out");
  }
  if (banner.find("listening on") == std::string::npos) fail("dev server did not start");
  // The URL runs from "http" up to the next space or newline.
  std::string url = banner.substr(banner.find("http"));
  url = url.substr(0, url.find_first_of(" \n"));
  auto address = http::parse_url(url);
  if (!address) fail("bad url " + url);
  http::Request add{"POST", "/operator/computers", {{"Content-Type", "application/json"}}, "{}"};
  auto added = http::send(*address, add, std::chrono::seconds(30));
  if (!added || added->status != 200) fail("cannot register a computer");
  // The credential comes from the body of the registration reply.
  auto client = computer::http_client::ComputerHttpClient::create(url, json::parse(added->body)["credential"]);
  if (!client) fail("client");
  auto uploader = snapshot::http_uploader(*client);

  // New content each time, so that the server asks for every upload.
  std::vector<double> uploads, available;
  // The first operation on each new file must upload it. The second, on the same content, is timed
  // as the case where the server already holds it.
  for (int i = 0; i < kUploadRuns; ++i) {
    const std::string name = "upload-" + std::to_string(i) + ".bin";
    write_content(work + "/" + name, 100 + i);
    time_sha256sum(work + "/" + name, work + "/sum.out", sum_digest);  // into the page cache
    auto start = Clock::now();
    json outcome = run_operation(uploader, work, name, shutdown);
    uploads.push_back(seconds_since(start));
    // The server's blob hash must equal sha256sum's digest of the same file.
    if (outcome["result"]["blob_hash"] != sum_digest) fail("uploaded digest differs from sha256sum's");
    start = Clock::now();
    run_operation(uploader, work, name, shutdown);  // the server holds it now
    available.push_back(seconds_since(start));
  }
  ::close(feed[1]);
  wait_exit(server_pid);

  std::printf("Snapshot of a %zu MiB file (warm page cache), median of %d runs:\n", kFileSize >> 20, kRuns);
  print_rate("sha256sum (coreutils, process start to exit)", median(sums));
  print_rate("stage: copy into staging, SHA-256 on the way", median(stages));
  std::printf("  %-58s %8.1f ms\n", "drop of the staged copy (directory removal)", median(drops) * 1e3);
  print_rate("file-snapshot operation, no upload (stage, drop)", median(operations));
  std::printf("With the upload to tavik-devserver over loopback, median of %d runs:\n", kUploadRuns);
  print_rate("file-snapshot, upload required (stage, prepare, PUT, drop)", median(uploads));
  print_rate("file-snapshot, server answers \"available\" (no PUT)", median(available));

  // Removes the data, outputs and uploaded copies together.
  std::filesystem::remove_all(work);
  return 0;
}
