// The three outboxes through which results leave the Computer: settlements
// (durable, driven by the execution ledger), command states (durable, driven
// by the command runner's ledger) and management results (best effort, from
// an in-memory queue). Each is a long-lived task that ends when its
// subscription's stop is requested.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "protocol.h"
#include "runtime/management_queue.h"
#include "shutdown.h"
#include "sync/notify.h"
#include "tools/command_runner.h"
#include "tools/computer_tools.h"

namespace computer::runtime::outbox {

inline constexpr std::size_t kMaxUploads = 4;
inline constexpr std::chrono::milliseconds kIdleScanDelay{100};
inline constexpr std::chrono::seconds kScanErrorDelay{1};
inline constexpr std::chrono::seconds kUploadLimit{30};
inline constexpr std::chrono::seconds kCommandStatePass{1};
inline constexpr std::chrono::seconds kManagementPostLimit{30};

// Posts every pending settlement of the ledger, at most 4 at once and never
// two of one invocation; waits for its uploads when stopped.
boost::asio::awaitable<void> settlements(http_client::ComputerHttpClient client,
                                         std::shared_ptr<tools::ComputerTools> tools,
                                         std::shared_ptr<sync::Notify> settlement_signal, Subscription shutdown);

// The loop of the settlement outbox (what `settlements` runs).
boost::asio::awaitable<void> settlement_loop(http_client::ComputerHttpClient client,
                                             std::shared_ptr<tools::ComputerTools> tools,
                                             std::shared_ptr<sync::Notify> settlement_signal, Subscription shutdown);

// How one upload ended.
enum class UploadOutcome {
  Delivered,  // the server took or recorded it, and the ledger knows
  Failed,     // the failure line was written; the ledger is to delay the receipt
  Stopped,    // the stop came first; the ledger was not touched
};

// Posts one settlement under the 30-second limit, raced against the stop,
// and records the server's answer in the ledger.
boost::asio::awaitable<UploadOutcome> upload(http_client::ComputerHttpClient client,
                                             std::shared_ptr<tools::ComputerTools> tools,
                                             tools::RecoverySettlement settlement, Subscription shutdown);

// Reports the environment until accepted, one recovery batch, then every
// pending command state report, once a second.
boost::asio::awaitable<void> command_states(http_client::ComputerHttpClient client,
                                            std::shared_ptr<tools::CommandRunner> runner,
                                            protocol::EnvironmentReport environment, Subscription shutdown);

// command_states with another wait between passes (tests use a short one).
boost::asio::awaitable<void> command_state_passes(http_client::ComputerHttpClient client,
                                                  std::shared_ptr<tools::CommandRunner> runner,
                                                  protocol::EnvironmentReport environment, Subscription shutdown,
                                                  std::chrono::milliseconds pass_interval);

// Posts every command state report pending now, once, in order, retiring
// those the server acknowledges. False when the stop came first.
boost::asio::awaitable<bool> deliver_command_reports(http_client::ComputerHttpClient client,
                                                     std::shared_ptr<tools::CommandRunner> runner,
                                                     Subscription shutdown);

// One post of the command-state outbox raced against the stop: the answer,
// or nothing when the stop came first (the post is then abandoned).
boost::asio::awaitable<std::optional<http_client::RequestResult<nlohmann::json>>> report_request(
    boost::asio::awaitable<http_client::RequestResult<nlohmann::json>> post, Subscription shutdown);

// Posts each management result once; ends on stop or when the queue is
// closed and empty.
boost::asio::awaitable<void> management(http_client::ComputerHttpClient client, ManagementReceiver results,
                                        Subscription shutdown);

}  // namespace computer::runtime::outbox
