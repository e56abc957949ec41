/*
 * A handle on a started runtime: it shares the Channels with the loop, turns stop requests into
 * the shutdown flag and waits on the finished and stopped watches; dropping the handle also
 * requests the stop.
 */
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.h"
#include "runtime/channels.h"

namespace computer::runtime {

namespace {

// Waits until `flag` is true or its writer is gone.
boost::asio::awaitable<void> until_true(sync::WatchReceiver<bool> flag) {
  while (!flag.borrow_and_update()) {
    // False once the writer is gone, so the wait ends even though the flag never turned true.
    bool writer_alive = co_await flag.changed();
    if (!writer_alive) co_return;
  }
}

}  // namespace

RunningComputer::RunningComputer(std::string computer_id, std::string server_url, std::shared_ptr<Channels> channels)
    : computer_id_(std::move(computer_id)), server_url_(std::move(server_url)), channels_(std::move(channels)) {}

RunningComputer::RunningComputer(RunningComputer&&) noexcept = default;

RunningComputer::~RunningComputer() {
  // A moved-from handle holds no channels and so requests nothing.
  if (channels_) channels_->shutdown.request();
}

sync::WatchReceiver<ConnectionStatus> RunningComputer::connection_status() const {
  return channels_->status.subscribe();
}

void RunningComputer::request_stop() const { channels_->shutdown.request(); }

boost::asio::awaitable<void> RunningComputer::shutdown() {
  // The local copy keeps the channels alive across the suspension, even if the handle is moved or
  // destroyed meanwhile.
  std::shared_ptr<Channels> channels = channels_;
  channels->shutdown.request();
  auto finishing = until_true(channels->finished.subscribe());
  co_await std::move(finishing);
}

boost::asio::awaitable<void> RunningComputer::stopped() const {
  std::shared_ptr<Channels> channels = channels_;
  auto stopping = until_true(channels->stopped.subscribe());
  co_await std::move(stopping);
}

bool RunningComputer::is_stopped() const { return channels_->stopped.borrow(); }

}  // namespace computer::runtime
