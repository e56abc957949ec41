// ComputerRuntime: the assembled Computer (HTTP client, tool facade over the
// execution ledger, command runner, management dispatcher), and
// RunningComputer, the handle through which a front end watches and stops
// a started one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "config.h"
#include "http_client.h"
#include "instance.h"
#include "management.h"
#include "protocol.h"
#include "scope/scope.h"
#include "shutdown.h"
#include "sync/watch.h"
#include "sys_error.h"
#include "tools/command_runner.h"
#include "tools/computer_tools.h"
#include "tools/error.h"

namespace computer::activity {
class Journal;
}  // namespace computer::activity

namespace computer::runtime {

struct ConnectionStatus {
  enum class Kind { Connected, Reconnecting, Refused, Stopped };
  Kind kind = Kind::Connected;
  std::string text;  // Refused: the refusal's display text

  static ConnectionStatus connected() { return {Kind::Connected, {}}; }
  static ConnectionStatus reconnecting() { return {Kind::Reconnecting, {}}; }
  static ConnectionStatus refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static ConnectionStatus stopped() { return {Kind::Stopped, {}}; }
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// The error of starting a runtime.
class RuntimeError {
 public:
  using Variant = std::variant<SysError, http_client::RequestError, tools::ToolError>;

  static RuntimeError io(SysError error) { return RuntimeError(std::move(error)); }
  static RuntimeError request(http_client::RequestError error) { return RuntimeError(std::move(error)); }
  static RuntimeError tool(tools::ToolError error) { return RuntimeError(std::move(error)); }

  const Variant& value() const { return value_; }
  // The system error's text, the request error's display text, or the tool
  // error's message.
  std::string display() const;

 private:
  explicit RuntimeError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <typename T>
using RuntimeResult = std::expected<T, RuntimeError>;

// The wait before reopening the lease after `attempts` consecutive losses
// (counted after the increment): 500 ms × 2^min(attempts, 6), at most 30 s.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempts);

struct RuntimeOptions {
  // Replaceable so that tests need not wait the real back-off.
  std::function<std::chrono::milliseconds(std::uint32_t attempts)> reconnect_delay = runtime::reconnect_delay;
  tools::ComputerToolsOptions tools;  // state_directory is filled in from the configuration
  // The folders tools, management and commands are confined to; filled in
  // from the home's scope file by start_from_home.
  scope::Scope scope;
  // Where the kernel cannot enforce the scope, serve with path checks alone
  // rather than refuse to start.
  bool scope_best_effort = false;
  // Where tool invocations, commands and management operations are
  // recorded; none records nothing. start_from_home opens the home's
  // journal when none is given.
  std::shared_ptr<activity::Journal> journal;
};

class RunningComputer;

class ComputerRuntime {
 public:
  // Takes the home's locks, loads config.json and starts.
  static boost::asio::awaitable<RuntimeResult<RunningComputer>> start_from_home(std::string home,
                                                                              RuntimeOptions options = {});
  // Assembly only, without network access.
  static boost::asio::awaitable<RuntimeResult<ComputerRuntime>> new_owned(config::ComputerConfig config,
                                                                         Ownership ownership,
                                                                         RuntimeOptions options = {});
  // Assembly, recovery of the previous process's settlements, the first
  // lease, and the main loop.
  static boost::asio::awaitable<RuntimeResult<RunningComputer>> start_owned(config::ComputerConfig config,
                                                                          Ownership ownership,
                                                                          RuntimeOptions options = {});

  // What the Computer tells the server about this machine.
  protocol::EnvironmentReport environment() const;

  const config::ComputerConfig& config() const { return parts_->config; }

  // Everything the running Computer's tasks share.
  struct Parts {
    config::ComputerConfig config;
    Ownership ownership;
    RuntimeOptions options;
    http_client::ComputerHttpClient client;
    std::shared_ptr<tools::ComputerTools> tools;
    std::shared_ptr<tools::CommandRunner> runner;
    std::shared_ptr<management::ManagementDispatcher> management;
  };

 private:
  explicit ComputerRuntime(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
  std::shared_ptr<Parts> parts_;
};

class RunningComputer {
 public:
  struct Channels;

  RunningComputer(std::string computer_id, std::string server_url, std::shared_ptr<Channels> channels);
  RunningComputer(RunningComputer&&) noexcept;
  RunningComputer& operator=(RunningComputer&&) = delete;
  // Requests the stop without waiting for it.
  ~RunningComputer();

  const std::string& computer_id() const { return computer_id_; }
  const std::string& server_url() const { return server_url_; }

  // A new reader of the connection status.
  sync::WatchReceiver<ConnectionStatus> connection_status() const;
  // Asks the main loop to stop.
  void request_stop() const;
  // Requests the stop and waits until the main loop has returned (a main
  // loop that threw counts as returned). A second call returns at once.
  boost::asio::awaitable<void> shutdown();
  // Waits until the main loop has finished by itself or on request.
  boost::asio::awaitable<void> stopped() const;
  bool is_stopped() const;

 private:
  std::string computer_id_;
  std::string server_url_;
  std::shared_ptr<Channels> channels_;
};

}  // namespace computer::runtime
