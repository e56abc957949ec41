#include "activation.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "authorization/urls.h"
#include "blocking.h"
#include "config.h"
#include "environment_report.h"
#include "http_client.h"
#include "instance.h"

namespace tavik_link::activation {

boost::asio::awaitable<CommandResult> activate(ActivationOptions options) {
  // The locks are taken on the scheduler's own thread; they are held until
  // this command ends.
  auto ownership = computer::Ownership::acquire(options.home);
  if (!ownership) co_return std::unexpected(ownership.error().message());

  // The address rules of every command: a query, a fragment or credentials
  // in the address are refused with the reason, never sent.
  auto server = authorization::server_url(options.server);
  if (!server) co_return std::unexpected(server.error());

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

  auto reporting = report_environment_once(config);
  co_await std::move(reporting);

  std::string line = config.computer_id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  co_return CommandResult{};
}

}  // namespace tavik_link::activation
