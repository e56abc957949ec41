/*
 * Runs the tray from the toolkit's main-thread events. Loop shows the icon on started(). On each
 * tick it waits until visible_on_monitor accepts the icon's rectangle before launching the worker;
 * it reshows the icon once after kReshowAfter and fails after kIconGiveUpAfter. The worker
 * publishes states through RelayPresenter, which posts them through the shared Relay so that
 * Loop::show runs on the loop thread, and menu clicks become worker commands. After Toolkit::run
 * returns, finish closes the relay, stops and joins the worker and browser thread, and returns any
 * recorded fatal message.
 */
#include "tray/tray_loop.h"

#include <iostream>
#include <mutex>

#include "tray/browser_thread.h"
#include "tray/language.h"
#include "tray/menu.h"
#include "tray/presentation.h"

namespace tavik_link::tray {

namespace {

using desktop::DesktopState;
using Kind = desktop::DesktopStatus::Kind;
using Clock = std::chrono::steady_clock;

class Loop;

// The worker's way into the loop. Closed before the loop goes away, so that
// a state published while the worker winds down is dropped, not posted.
class Relay {
 public:
  Relay(Toolkit& toolkit, Loop& loop) : toolkit_(&toolkit), loop_(&loop) {}

  // The lock makes the null check and the post one step against close(): once close() has
  // returned, no further work reaches the toolkit, even from a worker thread that was about to
  // post.
  void post(std::function<void(Loop&)> work) {
    std::lock_guard lock(mutex_);
    if (toolkit_ == nullptr) return;
    toolkit_->post([loop = loop_, work = std::move(work)]() { work(*loop); });
  }
  void close() {
    std::lock_guard lock(mutex_);
    toolkit_ = nullptr;
  }

 private:
  std::mutex mutex_;
  Toolkit* toolkit_;
  Loop* loop_;
};

// Handed to the worker; its shared ownership keeps the Relay alive for as long as anyone holds
// this presenter, independent of the Loop's lifetime.
class RelayPresenter : public desktop::Presenter {
 public:
  explicit RelayPresenter(std::shared_ptr<Relay> relay) : relay_(std::move(relay)) {}
  void show(DesktopState state) override;
  void interrupted() override;

 private:
  std::shared_ptr<Relay> relay_;
};

class Loop : public LoopEvents {
 public:
  Loop(const desktop::DesktopOptions& options, bool serve_mode, Toolkit& toolkit, LoopHooks& hooks)
      : options_(options),
        serve_mode_(serve_mode),
        toolkit_(toolkit),
        hooks_(hooks),
        log_(hooks.log != nullptr ? *hooks.log : std::cerr),
        menu_(detect_language(), options.hostname),
        relay_(std::make_shared<Relay>(toolkit, *this)) {
    // Until the worker publishes its first state, the menu and tooltip show Loading for the
    // configured server.
    state_.server = options.server;
    state_.status = desktop::DesktopStatus::of(Kind::Loading);
    menu_.update(state_);
  }

  // Stops the worker and the browser thread and waits for both, then gives
  // the loop's result.
  std::expected<void, std::string> finish() {
    // Closed first, so states the worker publishes while stopping are dropped instead of posted to
    // a loop that has ended.
    relay_->close();
    if (worker_) worker_->request_stop();
    browser_.join();
    if (worker_) {
      auto joined = worker_->join();
      // A join error is returned in place of any fatal message the loop recorded.
      if (!joined) return std::unexpected(joined.error());
    }
    if (fatal_) return std::unexpected(*fatal_);
    return {};
  }

  void started() override {
    // No user code exists yet, so the tooltip is the title alone.
    auto shown = toolkit_.show_icon(tooltip(menu_.model().title, std::nullopt), menu_.view());
    if (!shown) {
      fail(shown.error());
      return;
    }
    log_ << "Computer desktop tray initialized" << std::endl;
    // Starts the clock that tick() measures the icon's visibility against.
    shown_at_ = hooks_.now();
  }

  void tick() override {
    // Once the worker runs, ticks have nothing to do; start_worker also stops them.
    if (worker_ || exited_) return;
    auto waited = hooks_.now() - shown_at_;
    // With the 200 ms tick, the worker can start at the first tick at least 200 ms after the icon
    // was shown. An icon that never lands on a monitor gets one reshow at 1 s and ends the loop at
    // 5 s.
    if (waited >= kStartCheckInterval && visible_on_monitor(toolkit_.icon_rectangle(), toolkit_.monitors())) {
      log_ << "Computer desktop tray visible; starting controller" << std::endl;
      start_worker();
      return;
    }
    if (waited >= kIconGiveUpAfter) {
      fail(kNoVisibleIcon);
      return;
    }
    if (waited >= kReshowAfter && !reshown_) {
      reshown_ = true;
      toolkit_.reshow_icon();
    }
  }

  void clicked(MenuItem item) override {
    switch (item) {
      case MenuItem::Connect: return connect();
      case MenuItem::Cancel: return cancel();
      case MenuItem::OpenAuthorization:
        // Checked again against the current state rather than relying on the item's enabled flag.
        if (state_.status.kind == Kind::ConfirmInBrowser && state_.login_prompt) {
          open_url(state_.login_prompt->verification_uri);
        }
        return;
      case MenuItem::OpenWeb:
        if (state_.status.kind == Kind::Connected) open_url(settings_page(options_.server));
        return;
      case MenuItem::OpenFolder:
        if (hooks_.open_folder) hooks_.open_folder(options_.home);  // a failure is not worth a word
        return;
      case MenuItem::Quit: return exit();
      default: return;  // information lines and the submenu do nothing
    }
  }

  void show(DesktopState state) {
    if (exited_) return;
    Kind kind = state.status.kind;
    // Only in serve mode, and only before the first Connected, does a Failed or InvalidConfig
    // state end the loop with its label; afterwards such states are shown like any other.
    if (serve_mode_ && !connected_once_) {
      if (kind == Kind::Failed || kind == Kind::InvalidConfig) {
        fail(state.status_label());
        return;
      }
      if (kind == Kind::Connected) connected_once_ = true;
    }
    state_ = std::move(state);
    render();
  }

  void fail(std::string message) {
    if (exited_) return;
    // Only the first failure is kept, because exited_ makes every later call return early.
    fatal_ = std::move(message);
    exit();
  }

  void exit() {
    if (exited_) return;
    exited_ = true;
    toolkit_.exit();
  }

 private:
  void start_worker() {
    toolkit_.stop_ticks();
    // Serve mode starts without logging in, and the desktop command logs in at start; signals are
    // watched either way.
    desktop::WorkerLaunch launch{options_, /*login_at_start=*/!serve_mode_, hooks_.worker_settings,
                                 /*watch_signals=*/true};
    auto started = hooks_.start_worker(std::move(launch), std::make_shared<RelayPresenter>(relay_));
    if (!started) {
      fail(started.error());
      return;
    }
    worker_ = std::move(*started);
  }

  void connect() {
    // Ignored unless the current model offers Connect, so a click from a stale menu does nothing.
    if (!menu_.model().can_connect) return;
    state_.transition(Kind::Loading);
    render();
    // With no worker, or when connect() returns false, the state becomes Failed with
    // kWorkerUnavailable, and Connect is offered again.
    if (!worker_ || !worker_->connect()) {
      state_.transition(desktop::DesktopStatus::failed(kWorkerUnavailable));
      render();
    }
  }

  void cancel() {
    if (!menu_.model().can_cancel || !worker_) return;
    worker_->cancel();
    // Only the menu changes here; the tooltip and state stay as they are until the worker
    // publishes its next state.
    toolkit_.set_menu(menu_.show_cancelling());
  }

  void open_url(std::string url) {
    if (!hooks_.open_url) return;
    // Handed to the browser thread, so opening the browser does not block the loop.
    browser_.open(std::move(url), hooks_.open_url, log_);
  }

  void render() {
    const MenuView& view = menu_.update(state_);
    std::optional<std::string> code;
    if (state_.login_prompt) code = state_.login_prompt->user_code;
    toolkit_.set_tooltip(tooltip(menu_.model().title, code));
    toolkit_.set_menu(view);
  }

  const desktop::DesktopOptions& options_;
  const bool serve_mode_;
  Toolkit& toolkit_;
  LoopHooks& hooks_;
  std::ostream& log_;
  DesktopMenu menu_;
  DesktopState state_;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<desktop::DesktopWorker> worker_;
  BrowserThread browser_;
  Clock::time_point shown_at_{};
  bool reshown_ = false;
  bool connected_once_ = false;
  bool exited_ = false;
  std::optional<std::string> fatal_;
};

void RelayPresenter::show(DesktopState state) {
  relay_->post([state = std::move(state)](Loop& loop) mutable { loop.show(std::move(state)); });
}

void RelayPresenter::interrupted() {
  relay_->post([](Loop& loop) { loop.exit(); });
}

}  // namespace

std::string settings_page(const std::string& server) {
  // Trailing slashes are trimmed first, so a server ending in "/" or "//" gives the same page as
  // one without; an empty server gives "/settings".
  std::string page = server;
  while (!page.empty() && page.back() == '/') page.pop_back();
  return page + "/settings";
}

std::expected<void, std::string> desktop_with_policy(const desktop::DesktopOptions& options, bool serve_mode,
                                                     Toolkit& toolkit, LoopHooks hooks) {
  // Empty opening hooks get the real openers here, so tests can pass their own while callers may
  // leave them empty.
  if (!hooks.open_url) hooks.open_url = open_in_browser;
  if (!hooks.open_folder) hooks.open_folder = open_folder;
  Loop loop(options, serve_mode, toolkit, hooks);
  // The start-check interval doubles as the tick period; run returns only after exit().
  toolkit.run(loop, kStartCheckInterval);
  return loop.finish();
}

}  // namespace tavik_link::tray
