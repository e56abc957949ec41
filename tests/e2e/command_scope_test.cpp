// Agents' commands under a scope, end to end: the runtime serves against a
// real tavik-devserver, which sends the command tool with real shell
// commands; the answers the server receives show what the commands could
// and could not reach. The scope is handed to the runtime as its options
// carry it once read from the home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "e2e/serving.h"
#include "instance.h"
#include "platform/landlock.h"
#include "runtime.h"
#include "support/run_async.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using computer::runtime::ComputerRuntime;
using computer::runtime::RuntimeOptions;
using nlohmann::json;
using test_support::Agent;
using test_support::command_invocation;
using test_support::DevServer;
using test_support::EnrolledHome;
using namespace std::chrono_literals;

// Polls `condition` without blocking the runtime on the same thread; false
// after the guard, which only stops a hang.
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::seconds guard = 60s) {
  // The executor is taken from the calling coroutine, so each timer wait hands the thread back to
  // the runtime's handlers between checks.
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    // The deadline is checked only after the condition fails, so a condition that holds when the
    // guard runs out still gives true.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer timer(executor);
    timer.expires_after(20ms);
    // as_tuple turns an error or cancellation of the wait into a value instead of an exception;
    // the loop then simply checks the condition again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

struct Case {
  std::string id;
  // The directory the invocation's state names as the command's working folder.
  std::string cwd;
  std::string command;
  // The command's answer: its exit code and a text its output holds; or,
  // when `error` is set, the invocation fails with it.
  int exit_code = 0;
  std::string output;
  std::string error;
};

// Scope takes work as writable and docs as read-only, and the cases check that commands reach only
// those folders, system files and their TMPDIR.
TEST(CommandScope, CommandsReachOnlyTheAllowedFoldersTheSystemAndTheirTmpdir) {
  // The scope relies on Landlock; with an ABI version of 0 or less there is nothing to test.
  if (computer::platform::landlock_abi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
  DevServer server;
  ASSERT_TRUE(server.started());
  EnrolledHome home{server};
  const std::string work = home.dir / "work";
  const std::string docs = home.dir / "docs";
  // The secret lies under the user's home, outside both allowed folders; its text "PRIVATE KEY"
  // must appear in no command's output.
  const std::string secret = home.user_home + "/.ssh/id_ed25519";
  fs::create_directories(work);
  fs::create_directories(docs);
  fs::create_directories(home.user_home + "/.ssh");
  test_support::write_file(docs + "/readme", "read me\n");
  test_support::write_file(secret, "PRIVATE KEY\n");
  // The folders are listed in the same order they are given to the Scope below, which the expected
  // error text depends on.
  const std::string outside = "outside the allowed folders: " + work + ", " + docs;

  // A case with an error expects a failed invocation; the others expect a completed command whose
  // exit code matches and whose output contains the text.
  const std::vector<Case> cases = {
      {"cat-secret", work, "cat " + secret, 1, "Permission denied", ""},
      {"write-outside", work, "echo x > " + home.user_home + "/planted", 2, "Permission denied", ""},
      {"remove-home", work, "rm -rf " + home.user_home + "; ls " + home.user_home, 2, "Permission denied", ""},
      {"grandchild-in-own-session", work, "setsid -w sh -c 'cat " + secret + "'", 1, "Permission denied", ""},
      {"reads-the-computer-home", work, "cat " + home.home + "/config.json", 1, "Permission denied", ""},
      {"system", work, "ls /usr/bin | grep -qx sh && git --version", 0, "git version", ""},
      {"writes-its-folder-and-tmpdir", work,
       "echo made > made && cat made && echo temp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"", 0, "made\ntemp\n", ""},
      {"read-only-folder", docs, "cat readme && echo x > new", 2, "read me\n", ""},
      {"starts-outside", home.user_home, "true", 0, "", outside},
      {"starts-in-the-computer-home", home.home, "true", 0, "", outside},
  };

  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(c.id);
  test_support::run_async([&]() -> asio::awaitable<void> {
    // Ownership of the home must be held before the runtime can start owned; both it and the
    // config are moved into start_owned.
    auto ownership = computer::Ownership::acquire(home.home);
    EXPECT_TRUE(ownership.has_value());
    auto config = computer::config::ComputerConfig::load(home.home);
    EXPECT_TRUE(config.has_value());
    // If either failed, the coroutine returns early, and the checks after run_async then fail on
    // the missing settlements.
    if (!ownership || !config) co_return;
    RuntimeOptions options;
    // The flag marks docs as the read-only folder: the "read-only-folder" case expects its write
    // there to fail with exit code 2.
    options.scope = computer::scope::Scope({{work, false}, {docs, true}});
    auto starting = ComputerRuntime::start_owned(std::move(*config), std::move(*ownership), options);
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) co_return;
    for (const Case& c : cases) {
      json state = test_support::directory_state(home, c.cwd);
      server.enqueue_event(home.computer_id, command_invocation(c.id, "computer.Directory.command", state,
                                                                 {{"command", c.command}}, Agent{}));
    }
    // Waiting with the coroutine version of eventually keeps the runtime on this thread serving
    // while the server's settlements are polled.
    auto settling = eventually([&] {
      json kept = server.settlements();
      for (const std::string& id : ids) {
        if (!kept.contains(id)) return false;
      }
      return true;
    });
    bool settled = co_await std::move(settling);
    EXPECT_TRUE(settled);
    // Shutdown is awaited before run_async returns, so the file checks below see a stopped
    // runtime.
    auto stopping = started->shutdown();
    co_await std::move(stopping);
  }());

  json kept = server.settlements();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(kept.contains(c.id));
    json outcome = kept[c.id]["body"]["outcome"];
    if (!c.error.empty()) {
      // An invocation refused for its working folder must settle with exactly this error and
      // nothing else.
      EXPECT_EQ(outcome, json({{"error", c.error}, {"status", "error"}}));
      continue;
    }
    ASSERT_EQ(outcome["status"], "completed") << outcome.dump();
    json collected = outcome["result"]["value"]["collected"];
    EXPECT_EQ(collected["exitCode"], c.exit_code) << collected.dump();
    // This is a substring search, so an empty expected output matches any output.
    EXPECT_NE(collected["output"].get<std::string>().find(c.output), std::string::npos) << collected.dump();
    // Even a command that was denied must not have leaked the secret's text.
    EXPECT_EQ(collected["output"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
  }
  // Nothing outside was changed or planted.
  EXPECT_EQ(test_support::read_file(secret), "PRIVATE KEY\n");
  EXPECT_FALSE(fs::exists(home.user_home + "/planted"));
  // The read-only case's "echo x > new" must have left no file in docs.
  EXPECT_FALSE(fs::exists(docs + "/new"));
  // The write into the writable work folder did take effect.
  EXPECT_EQ(test_support::read_file(work + "/made"), "made\n");
}

}  // namespace
