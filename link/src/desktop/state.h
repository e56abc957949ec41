// What the desktop worker is given (DesktopOptions), what it publishes
// (DesktopState, a whole copy on every change) and what it is told
// (DesktopCommand).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "authorization/cancelled.h"
#include "authorization/grant.h"

namespace tavik_link::desktop {

struct DesktopOptions {
  std::string home;       // the Computer home directory
  std::string server;     // the normalised login server address
  std::string hostname;   // this machine's display name
  std::string user_home;  // the user's own home directory, sent at login
  bool no_browser = false;
};

struct DesktopStatus {
  // In the order the menu and its labels know them.
  enum class Kind {
    NotConnected,
    Loading,
    ConfirmInBrowser,
    Connecting,
    Stopping,
    Connected,
    Offline,
    Cancelled,
    Failed,
    InvalidConfig,
  };
  Kind kind = Kind::Loading;
  std::string message;  // Failed only: why

  static DesktopStatus of(Kind kind) { return {kind, {}}; }
  static DesktopStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  friend bool operator==(const DesktopStatus&, const DesktopStatus&) = default;
};

struct DesktopState {
  std::string server;                                       // login server until a configuration is known, then its Vorn server URL
  std::optional<std::string> computer_id;                   // once a configuration is known
  std::optional<authorization::AuthorizationInfo> login_prompt;  // while a device login waits for the browser
  DesktopStatus status;

  // The bilingual line the tray shows for the status.
  std::string status_label() const;
  // Sets the status; the login prompt is kept only for ConfirmInBrowser.
  void transition(DesktopStatus next);
  void transition(DesktopStatus::Kind next) { transition(DesktopStatus::of(next)); }
};

bool operator==(const DesktopState& a, const DesktopState& b);

// Start a new attempt, which may run the device login, under a fresh
// cancellation flag (false when sent).
struct ConnectCommand {
  authorization::CancelFlag cancel;
};
// Stop the worker.
struct QuitCommand {};
using DesktopCommand = std::variant<ConnectCommand, QuitCommand>;

}  // namespace tavik_link::desktop
