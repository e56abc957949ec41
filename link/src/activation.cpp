#include "activation.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>

#include "blocking.h"
#include "config.h"
#include "environment.h"
#include "http_client.h"
#include "instance.h"
#include "sync/time_limit.h"

namespace tavik_link::activation {

namespace {
constexpr std::chrono::seconds kEnvironmentReportLimit{2};

// Tells the server about this machine, best effort: activation has succeeded
// whatever happens here.
boost::asio::awaitable<void> report_environment(computer::config::ComputerConfig config) {
  auto client = computer::http_client::ComputerHttpClient::create(config.vorn_server_url, config.credential);
  if (!client) co_return;
  auto report = client->report_environment(computer::environment::report());
  auto limited = computer::sync::within(kEnvironmentReportLimit, std::move(report));
  auto reported = co_await std::move(limited);
  (void)reported;
}
}  // namespace

boost::asio::awaitable<CommandResult> activate(ActivationOptions options) {
  // The locks are taken on the scheduler's own thread; they are held until
  // this command ends.
  auto ownership = computer::Ownership::acquire(options.home);
  if (!ownership) co_return std::unexpected(ownership.error().message());

  auto server = computer::http_client::normalize_server_url(options.server);
  if (!server) co_return std::unexpected(server.error().display());

  computer::protocol::ActivationRequest request{options.code, options.hostname, options.user_home};
  auto activating = computer::http_client::activate(*server, std::move(request));
  auto identity = co_await std::move(activating);
  if (!identity) co_return std::unexpected(identity.error());

  computer::config::ComputerConfig config{*server, identity->computer_id, identity->credential, options.home};
  auto save = [config]() -> computer::tools::ToolResult<void> {
    auto saved = config.save();
    if (!saved) return std::unexpected(computer::tools::ToolError::failed(saved.error().message()));
    return {};
  };
  auto saved = co_await computer::blocking::run(save);
  if (!saved) co_return std::unexpected(saved.error().message);

  auto reporting = report_environment(config);
  co_await std::move(reporting);

  std::string line = config.computer_id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  co_return CommandResult{};
}

}  // namespace tavik_link::activation
