#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "activity/journal.h"
#include "blocking.h"
#include "environment.h"
#include "events.h"
#include "management/snapshot_uploader.h"
#include "runtime.h"
#include "runtime/channels.h"
#include "runtime/main/pump.h"
#include "scope/startup.h"

namespace computer::runtime {

namespace asio = boost::asio;

asio::awaitable<RuntimeResult<RunningComputer>> ComputerRuntime::start_from_home(std::string home,
                                                                                 RuntimeOptions options) {
  // The locks are taken on the blocking pool; a job that dies there is a
  // tool failure of its own.
  auto acquire = [home] { return Ownership::acquire(home); };
  auto acquired = co_await blocking::spawn(acquire);
  if (!acquired) {
    co_return std::unexpected(RuntimeError::tool(tools::ToolError::failed("ownership task failed: " + acquired.error())));
  }
  if (!acquired->has_value()) co_return std::unexpected(RuntimeError::io(acquired->error()));
  Ownership ownership = std::move(acquired->value());
  if (!options.journal) options.journal = std::make_shared<activity::Journal>(activity::journal_path(ownership.home()));

  auto load = [](Ownership& owned) {
    return tools::ToolResult<SysResult<config::ComputerConfig>>(config::ComputerConfig::load(owned.home()));
  };
  Ownership for_load = ownership;
  auto loaded = co_await blocking::run_owned(for_load, load);
  if (!loaded) co_return std::unexpected(RuntimeError::tool(loaded.error()));
  if (!loaded->has_value()) co_return std::unexpected(RuntimeError::io(loaded->error()));

  auto starting = start_owned(std::move(loaded->value()), std::move(ownership), std::move(options));
  co_return co_await std::move(starting);
}

asio::awaitable<RuntimeResult<ComputerRuntime>> ComputerRuntime::new_owned(config::ComputerConfig config,
                                                                            Ownership ownership,
                                                                            RuntimeOptions options) {
  if (auto owned = ownership.check_home(config.home); !owned) co_return std::unexpected(RuntimeError::io(owned.error()));
  auto client = http_client::ComputerHttpClient::create(config.vorn_server_url, config.credential);
  if (!client) co_return std::unexpected(RuntimeError::request(client.error()));

  options.tools.state_directory = config.state_directory();
  tools::ComputerToolsOptions tools_options = options.tools;
  auto open_tools = [tools_options] { return tools::ComputerTools::open(tools_options); };
  auto opened = co_await blocking::run_ledger(open_tools);
  if (!opened) co_return std::unexpected(RuntimeError::tool(opened.error()));

  auto start_runner = [directory = tools_options.command_directory(),
                       scope = tools::CommandScope{options.scope, options.scope_best_effort}] {
    return tools::CommandRunner::initialize(directory, scope);
  };
  auto runner = co_await blocking::run(start_runner);
  if (!runner) co_return std::unexpected(RuntimeError::tool(runner.error()));
  (*runner)->set_journal(options.journal);

  auto uploader = management::snapshot::http_uploader(*client);
  scope::Scope scope = options.scope;
  auto parts = std::make_shared<Parts>(Parts{std::move(config), std::move(ownership), std::move(options),
                                             std::move(*client), std::move(*opened), std::move(*runner),
                                             management::ManagementDispatcher::create(std::move(uploader), std::move(scope))});
  co_return ComputerRuntime(std::move(parts));
}

asio::awaitable<RuntimeResult<RunningComputer>> ComputerRuntime::start_owned(config::ComputerConfig config,
                                                                              Ownership ownership,
                                                                              RuntimeOptions options) {
  // The allowed folders come from the home too; a scope that cannot be
  // read or enforced stops the start rather than serving unconfined.
  // (The desktop starts here too, so this is the one place both read it.)
  // A caller that set a scope itself keeps it.
  auto read_scope = [best_effort = options.scope_best_effort, given = options.scope](Ownership& owned) {
    return tools::ToolResult<std::expected<scope::Scope, std::string>>(
        given.confined() ? scope::prepare_given(given, owned.home(), best_effort)
                         : scope::prepare(owned.home(), best_effort));
  };
  Ownership for_scope = ownership;
  auto scoped = co_await blocking::run_owned(for_scope, read_scope);
  if (!scoped) co_return std::unexpected(RuntimeError::tool(scoped.error()));
  if (!scoped->has_value()) {
    co_return std::unexpected(RuntimeError::io(SysError::custom(ErrorKind::InvalidData, scoped->error())));
  }
  options.scope = std::move(scoped->value());
  auto assembling = new_owned(std::move(config), std::move(ownership), std::move(options));
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());
  std::shared_ptr<Parts> parts = assembled->parts_;

  // What a previous process left unsettled becomes pending again before the
  // server can send anything new.
  auto recover = [tools = parts->tools] { return tools->recover_outbox(); };
  auto recovered = co_await blocking::run_ledger(recover);
  if (!recovered) co_return std::unexpected(RuntimeError::tool(recovered.error()));

  auto opening = events::open_lease(parts->client, std::nullopt);
  auto lease = co_await std::move(opening);
  if (!lease) co_return std::unexpected(RuntimeError::request(lease.error()));

  auto channels = std::make_shared<RunningComputer::Channels>();
  auto main_loop = pump(parts, std::move(*lease), channels);
  // The completion handler is named: g++ 12 copies a lambda temporary in an
  // expression that also awaits bitwise, and would release its capture twice.
  auto executor = co_await asio::this_coro::executor;
  auto mark_finished = [channels](std::exception_ptr) { channels->finished.send(true); };
  asio::co_spawn(executor, std::move(main_loop), std::move(mark_finished));
  co_return RunningComputer(parts->config.computer_id, parts->config.vorn_server_url, channels);
}

protocol::EnvironmentReport ComputerRuntime::environment() const { return environment::report(); }

}  // namespace computer::runtime
