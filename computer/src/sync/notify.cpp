#include "sync/notify.h"

#include <vector>

namespace computer::sync {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty()) {
    state_->permit = true;
    return;
  }
  auto next = state_->queue.pop_front();
  lock.unlock();
  std::move(next).complete(boost::system::error_code());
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
