// The presentation's side of the desktop worker: the "computer-desktop"
// thread with its own scheduler, started once by the tray.
//
// The two directions are narrow on purpose. The worker talks to the
// presentation only through a Presenter (a published state; a stop signal
// of the process), called on the worker's thread; the presentation talks
// to the worker only through a DesktopWorker (Connect, Cancel, stop),
// called on the presentation's own thread. Neither shares memory with the
// other: states are copies.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/command_queue.h"
#include "desktop/state.h"
#include "desktop/worker.h"
#include "sync/watch.h"

namespace tavik_link::desktop {

inline constexpr const char* kWorkerPanicked = "Computer desktop worker panicked";
inline constexpr const char* kDesktopThreadName = "computer-desktop";

// Receives what the worker reports. Every call comes from the worker's
// thread; an implementation hands the value to its own thread (a queued
// call into the toolkit's event loop, a test's queue) and returns at once.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Every state the worker publishes, in order.
  virtual void show(DesktopState state) = 0;
  // The process got SIGINT or SIGTERM; the presentation should close (and
  // then stop the worker). Called at most once.
  virtual void interrupted() = 0;
};

struct WorkerLaunch {
  DesktopOptions options;
  // The start policy: true for the desktop command (an unconfigured home
  // begins the device login at once), false for run's tray (NotConnected
  // until Connect).
  bool login_at_start = true;
  worker::Settings settings;
  // Watch SIGINT and SIGTERM on the worker's scheduler and report them
  // through Presenter::interrupted, until the worker is told to stop.
  bool watch_signals = true;
};

class DesktopWorker {
 public:
  // Builds the worker's scheduler (one thread, I/O and timers, a blocking
  // pool of 4) and starts the thread. Fails with the scheduler's build error
  // or the thread's start error, and nothing then runs.
  static std::expected<std::unique_ptr<DesktopWorker>, std::string> start(WorkerLaunch launch,
                                                                         std::shared_ptr<Presenter> presenter);
  // request_stop, then join.
  ~DesktopWorker();
  DesktopWorker(const DesktopWorker&) = delete;
  DesktopWorker& operator=(const DesktopWorker&) = delete;

  // A new attempt with a fresh cancellation flag. False when the worker has
  // ended (the presentation then shows "desktop worker unavailable; quit
  // and relaunch").
  bool connect();
  // Raises every cancellation flag handed out so far: the attempt that runs
  // ends (the state that follows says how), and so does one whose Connect
  // is still queued.
  void cancel();
  // Raises the flag and sends Quit; does not wait.
  void request_stop();
  // Waits for the thread. kWorkerPanicked when the worker ended by an
  // exception. A second call gives the same answer at once.
  std::expected<void, std::string> join();

  struct Shared;

 private:
  DesktopWorker(CommandQueue::Sender commands, computer::sync::Watch<bool> first_flag, std::shared_ptr<Shared> shared);

  CommandQueue::Sender commands_;
  // Every flag handed out, the current one last. The older ones are kept:
  // a flag whose writer is gone counts as raised, and a Connect that the
  // worker ignores (it is connected already) must not cancel the attempt
  // that runs under the previous flag.
  std::vector<computer::sync::Watch<bool>> flags_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool joined_ = false;
};

}  // namespace tavik_link::desktop
