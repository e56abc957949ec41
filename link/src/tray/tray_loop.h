// The tray's main-thread loop: shows the icon, starts the desktop worker
// once the icon is really on screen, renders every state the worker
// publishes and turns menu clicks into worker commands.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "desktop/desktop_worker.h"
#include "tray/toolkit.h"

namespace tavik_link::tray {

inline constexpr std::chrono::milliseconds kStartCheckInterval{200};
inline constexpr std::chrono::seconds kReshowAfter{1};
inline constexpr std::chrono::seconds kIconGiveUpAfter{5};
inline constexpr const char* kNoVisibleIcon = "Computer tray has no visible screen rectangle; runtime was not started";
inline constexpr const char* kWorkerUnavailable = "desktop worker unavailable; quit and relaunch";

using StartWorker = std::function<std::expected<std::unique_ptr<desktop::DesktopWorker>, std::string>(
    desktop::WorkerLaunch, std::shared_ptr<desktop::Presenter>)>;

// What the loop reaches outside itself; the defaults are the real ones.
struct LoopHooks {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  StartWorker start_worker = desktop::DesktopWorker::start;
  desktop::worker::Settings worker_settings;
  // Runs on the "computer-browser" thread; an error is printed.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // Starts the folder opener without waiting; its error text when it cannot.
  std::function<std::optional<std::string>(const std::string& path)> open_folder;
  std::ostream* log = nullptr;  // standard error when null
};

// Runs the loop on the calling thread until Quit, a signal or a fatal
// message, then stops the worker and waits for it. In serve mode (the run
// command) the worker starts without logging in, and a failed or invalid
// configuration state before the first connection ends the loop with that
// state's label. The fatal message, if any, is the error.
std::expected<void, std::string> desktop_with_policy(const desktop::DesktopOptions& options, bool serve_mode,
                                                     Toolkit& toolkit, LoopHooks hooks = {});

// The web settings page of the service whose web address is `server`.
std::string settings_page(const std::string& server);

}  // namespace tavik_link::tray
