#include "sync/semaphore.h"

#include <vector>

namespace computer::sync {

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void Semaphore::Permit::release() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  std::unique_lock lock(state->mutex);
  if (state->queue.empty()) {
    ++state->permits;
    return;
  }
  // Hand the permit straight to the oldest waiter, so a later try_acquire
  // cannot overtake the queue.
  auto next = state->queue.pop_front();
  lock.unlock();
  std::move(next).complete(boost::system::error_code(), Permit(state));
}

}  // namespace computer::sync
