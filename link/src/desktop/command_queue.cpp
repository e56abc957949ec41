#include "desktop/command_queue.h"

#include <deque>
#include <mutex>

#include "sync/notify.h"

namespace tavik_link::desktop {

struct CommandQueue::State {
  std::mutex mutex;
  std::deque<DesktopCommand> items;  // GUARDED_BY(mutex)
  bool senders_gone = false;         // GUARDED_BY(mutex)
  bool receiver_gone = false;        // GUARDED_BY(mutex)
  // One stored permit is enough: the receiver looks at the whole queue
  // after every wake-up.
  computer::sync::Notify changed;
};

// Closes the queue when the last Sender copy goes away.
struct CommandQueue::Sender::Token {
  explicit Token(std::shared_ptr<State> state) : state(std::move(state)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->changed.notify_one();
  }
  std::shared_ptr<State> state;
};

CommandQueue::Ends CommandQueue::make() {
  auto state = std::make_shared<State>();
  return Ends{Sender(std::make_shared<Sender::Token>(state)), Receiver(state)};
}

bool CommandQueue::Sender::send(DesktopCommand command) const {
  State& state = *token_->state;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return false;
    state.items.push_back(std::move(command));
  }
  state.changed.notify_one();
  return true;
}

CommandQueue::Receiver::~Receiver() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->items.clear();
}

std::optional<DesktopCommand> CommandQueue::Receiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  // Built in the return value itself and popped after: g++ 12 warns that a
  // moved optional of this variant "may be used uninitialized".
  struct PopFront {
    std::deque<DesktopCommand>& items;
    ~PopFront() { items.pop_front(); }
  } pop{state_->items};
  return std::optional<DesktopCommand>(std::move(state_->items.front()));
}

bool CommandQueue::Receiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders_gone && state_->items.empty();
}

boost::asio::awaitable<void> CommandQueue::Receiver::ready() {
  std::shared_ptr<State> state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty() || state->senders_gone) co_return;
    }
    // A send between the look above and this wait leaves its permit behind.
    co_await state->changed.notified();
  }
}

boost::asio::awaitable<std::optional<DesktopCommand>> CommandQueue::Receiver::receive() {
  for (;;) {
    if (auto command = try_receive()) co_return command;
    if (closed()) co_return std::nullopt;
    auto waiting = ready();
    co_await std::move(waiting);
  }
}

}  // namespace tavik_link::desktop
