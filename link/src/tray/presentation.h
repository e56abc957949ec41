// What the menu shows for one desktop state.
#pragma once

#include <optional>
#include <string>

#include "desktop/state.h"
#include "tray/language.h"

namespace tavik_link::tray {

struct Model {
  std::string title;  // hostname + " — " + the short status word
  bool can_connect = false;
  bool can_cancel = false;
  bool can_open_authorization = false;
  bool connected = false;
};

Model model_of(const desktop::DesktopState& state, const std::string& hostname, Language language);

// The one or two words the title gives for a status.
const char* short_status(desktop::DesktopStatus::Kind kind, Language language);

// "Tavik Link — " + title, then " — " + the user code while one is shown.
std::string tooltip(const std::string& title, const std::optional<std::string>& code);

}  // namespace tavik_link::tray
