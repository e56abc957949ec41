// The unbounded queue of DesktopCommands from the tray's thread to the
// worker's scheduler.
//
// Any thread may send. The one receiver waits on the worker's scheduler.
// When the last sender is gone the queue is closed (the receiver takes
// what is left, then learns that nothing more comes); when the receiver is
// gone, sending fails, which is how the tray learns that the worker ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "desktop/state.h"

namespace tavik_link::desktop {

class CommandQueue {
  struct State;

 public:
  class Sender {
   public:
    // False when the receiver is gone: the command was dropped.
    bool send(DesktopCommand command) const;

   private:
    friend class CommandQueue;
    struct Token;
    explicit Sender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;  // copies share it; the last one closes the queue
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();

    // The oldest command, without waiting; nothing when the queue is empty
    // (or closed).
    std::optional<DesktopCommand> try_receive();
    bool closed() const;
    // Completes when a command is queued or the queue is closed. Takes
    // nothing, so it may lose a race without losing a command.
    boost::asio::awaitable<void> ready();
    // The next command, or nothing once the queue is closed and empty.
    boost::asio::awaitable<std::optional<DesktopCommand>> receive();

   private:
    friend class CommandQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends make();
};

}  // namespace tavik_link::desktop
