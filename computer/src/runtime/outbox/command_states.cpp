// The command-state outbox: the environment report until the server accepts
// it, one recovery batch, then every pending command state report, in passes
// a second apart. A report that is not acknowledged stays pending in the
// runner's ledger and goes out again on a later pass.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

#include "blocking.h"
#include "runtime/outbox.h"

namespace computer::runtime::outbox {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http_client::RequestResult;

namespace {

bool acknowledges(const protocol::CommandEventAck& ack, const protocol::CommandStateReport& report) {
  return ack.stable_key == report.stable_key && ack.command_id == report.command_id &&
         ack.revision == report.revision;
}

// Posts one report; retires it in the runner's ledger when the server's
// acknowledgement names exactly this revision. False when the stop came.
asio::awaitable<bool> deliver(http_client::ComputerHttpClient client, std::shared_ptr<tools::CommandRunner> runner,
                              protocol::CommandStateReport report, Subscription shutdown) {
  auto posting = client.report_command(report);
  auto reporting = report_request(std::move(posting), shutdown);
  std::optional<RequestResult<nlohmann::json>> answer = co_await std::move(reporting);
  if (!answer) co_return false;
  if (!*answer) co_return true;
  protocol::Decoded<protocol::CommandEventAck> ack = protocol::CommandEventAck::from_json(**answer);
  if (!ack || !acknowledges(*ack, report)) co_return true;
  auto job = [runner, report] { return runner->acknowledge_report(report); };
  // A report that cannot be retired stays pending and is posted again.
  tools::ToolResult<void> retired = co_await blocking::run(job);
  (void)retired;
  co_return true;
}

// Posts `reports` in order; false when the stop came first.
asio::awaitable<bool> deliver_all(http_client::ComputerHttpClient client, std::shared_ptr<tools::CommandRunner> runner,
                                  std::vector<protocol::CommandStateReport> reports, Subscription shutdown) {
  for (protocol::CommandStateReport& report : reports) {
    auto delivering = deliver(client, runner, std::move(report), shutdown);
    bool going_on = co_await std::move(delivering);
    if (!going_on) co_return false;
  }
  co_return true;
}

// Waits `interval`; false when the stop came first.
asio::awaitable<bool> pause(std::chrono::milliseconds interval, Subscription shutdown) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, interval);
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto stopping = shutdown.requested();
  auto race = std::move(waiting) || std::move(stopping);
  auto first = co_await std::move(race);
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<std::optional<RequestResult<nlohmann::json>>> report_request(
    asio::awaitable<RequestResult<nlohmann::json>> post, Subscription shutdown) {
  auto stopping = shutdown.requested();
  auto race = std::move(post) || std::move(stopping);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

asio::awaitable<bool> deliver_command_reports(http_client::ComputerHttpClient client,
                                             std::shared_ptr<tools::CommandRunner> runner, Subscription shutdown) {
  auto job = [runner] { return runner->pending_reports(); };
  tools::ToolResult<std::vector<protocol::CommandStateReport>> pending = co_await blocking::run(job);
  if (!pending) co_return true;
  auto delivering = deliver_all(std::move(client), std::move(runner), std::move(*pending), std::move(shutdown));
  co_return co_await std::move(delivering);
}

asio::awaitable<void> command_states(http_client::ComputerHttpClient client,
                                     std::shared_ptr<tools::CommandRunner> runner,
                                     protocol::EnvironmentReport environment, Subscription shutdown) {
  return command_state_passes(std::move(client), std::move(runner), std::move(environment), std::move(shutdown),
                              kCommandStatePass);
}

asio::awaitable<void> command_state_passes(http_client::ComputerHttpClient client,
                                           std::shared_ptr<tools::CommandRunner> runner,
                                           protocol::EnvironmentReport environment, Subscription shutdown,
                                           std::chrono::milliseconds pass_interval) {
  bool environment_accepted = false;
  bool recovery_accepted = false;
  while (!shutdown.is_requested()) {
    if (!environment_accepted) {
      auto posting = client.report_environment(environment);
      auto reporting = report_request(std::move(posting), shutdown);
      std::optional<RequestResult<nlohmann::json>> answer = co_await std::move(reporting);
      if (!answer) co_return;
      environment_accepted = answer->has_value();
    }

    auto job = [runner] { return runner->pending_reports(); };
    tools::ToolResult<std::vector<protocol::CommandStateReport>> pending = co_await blocking::run(job);
    // Without the list nothing is posted this pass: an empty recovery batch
    // would tell the server that no command is left.
    if (pending) {
      if (!recovery_accepted) {
        auto posting = client.report_command_recovery(protocol::CommandRecovery{*pending});
        auto reporting = report_request(std::move(posting), shutdown);
        std::optional<RequestResult<nlohmann::json>> answer = co_await std::move(reporting);
        if (!answer) co_return;
        recovery_accepted = answer->has_value();
      }
      auto delivering = deliver_all(client, runner, std::move(*pending), shutdown);
      bool going_on = co_await std::move(delivering);
      if (!going_on) co_return;
    }

    auto pausing = pause(pass_interval, shutdown);
    bool going_on = co_await std::move(pausing);
    if (!going_on) co_return;
  }
}

}  // namespace computer::runtime::outbox
