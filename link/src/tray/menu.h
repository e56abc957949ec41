// The tray's menu as data: which items show, in which order, with which
// texts. The toolkit layer only draws a MenuView; every decision about the
// menu is made here.
#pragma once

#include <string>
#include <vector>

#include "desktop/state.h"
#include "tray/language.h"
#include "tray/presentation.h"

namespace tavik_link::tray {

enum class MenuItem {
  Status,            // information line: the title
  Connect,
  Code,              // information line: the user code
  OpenAuthorization,
  Cancel,
  OpenWeb,
  Separator,
  Diagnostics,       // the submenu, whose entries are MenuView::diagnostics
  ComputerLine,      // information line
  ServerLine,        // information line
  ErrorLine,         // information line
  OpenFolder,
  Quit,
};

struct MenuEntry {
  MenuItem item;
  std::string text;
  bool enabled = false;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct MenuView {
  std::vector<MenuEntry> top;          // in order; includes Separator and Diagnostics
  std::vector<MenuEntry> diagnostics;  // the submenu, in order
  std::string diagnostics_title;
};

class DesktopMenu {
 public:
  DesktopMenu(Language language, std::string hostname);

  // Lays the menu out for `state`.
  const MenuView& update(const desktop::DesktopState& state);
  // After Cancel was clicked: the status line says so and Cancel is
  // disabled, until the next state replaces both.
  const MenuView& show_cancelling();

  const MenuView& view() const { return view_; }
  const Model& model() const { return model_; }
  Language language() const { return language_; }

 private:
  MenuEntry* find(MenuItem item);

  Language language_;
  std::string hostname_;
  Model model_;
  MenuView view_;
};

}  // namespace tavik_link::tray
