#include "sync/notify.h"

#include <vector>

namespace computer::sync {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() { wake_one(state_); }

void Notify::wake_one(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  if (state->queue.empty()) {
    state->permit = true;
    return;
  }
  auto next = state->queue.pop_front();
  lock.unlock();
  // A waiter cancelled after we chose it passes the wake-up on, so that it is
  // not lost with the cancelled operation.
  std::move(next).complete_or([state] { wake_one(state); }, boost::system::error_code());
}

void Notify::notify_waiters() {
  std::vector<WaitQueue<void(boost::system::error_code)>::Pending> woken;
  {
    std::lock_guard lock(state_->mutex);
    while (!state_->queue.empty()) woken.push_back(state_->queue.pop_front());
  }
  for (auto& pending : woken) std::move(pending).complete(boost::system::error_code());
}

}  // namespace computer::sync
