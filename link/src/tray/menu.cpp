/*
 * Turns the desktop state into the tray's two menus: a top list of status and actions, and a
 * diagnostics submenu. update rebuilds both from scratch on each call and keeps the derived model;
 * show_cancelling then edits the kept top list in place, so it only changes the view built by the
 * latest update.
 */
#include "tray/menu.h"

namespace tavik_link::tray {

namespace {

using Kind = desktop::DesktopStatus::Kind;

// Actions are clickable unless told otherwise; lines are always disabled and serve as labels.
MenuEntry action(MenuItem item, std::string text, bool enabled = true) { return {item, std::move(text), enabled}; }
MenuEntry line(MenuItem item, std::string text) { return {item, std::move(text), false}; }

}  // namespace

DesktopMenu::DesktopMenu(Language language, std::string hostname)
    : language_(language), hostname_(std::move(hostname)) {
  // The diagnostics title does not depend on state, so it is set once here.
  view_.diagnostics_title = pick(language_, "诊断", "Diagnostics");
}

const MenuView& DesktopMenu::update(const desktop::DesktopState& state) {
  model_ = model_of(state, hostname_, language_);
  Language l = language_;
  std::vector<MenuEntry> top;
  top.push_back(line(MenuItem::Status, model_.title));
  if (model_.can_connect) top.push_back(action(MenuItem::Connect, pick(l, "连接 Tavik", "Connect to Tavik")));
  if (model_.can_open_authorization) {
    // login_prompt is dereferenced without a check, so can_open_authorization may only be true
    // when a prompt is present.
    top.push_back(line(MenuItem::Code, std::string(pick(l, "验证码", "Code")) + ": " + state.login_prompt->user_code));
    top.push_back(action(MenuItem::OpenAuthorization, pick(l, "打开授权网页", "Open authorization page")));
  }
  if (model_.can_cancel) top.push_back(action(MenuItem::Cancel, pick(l, "取消", "Cancel")));
  if (model_.connected) top.push_back(action(MenuItem::OpenWeb, pick(l, "打开 Tavik", "Open Tavik")));
  // Entries from the separator on appear in every state.
  top.push_back(line(MenuItem::Separator, ""));
  top.push_back(action(MenuItem::Diagnostics, view_.diagnostics_title));
  top.push_back(action(MenuItem::Quit, pick(l, "退出 Tavik Link", "Quit Tavik Link")));
  view_.top = std::move(top);

  std::string computer = "Computer ID: ";
  computer += state.computer_id ? *state.computer_id : pick(l, "尚未授权", "Not authorized");
  // The error line carries a message only for a Failed status; any other kind reads as no error.
  std::string error = state.status.kind == Kind::Failed
                          ? std::string(pick(l, "错误", "Error")) + ": " + state.status.message
                          : pick(l, "无错误", "No error");
  view_.diagnostics = {
      line(MenuItem::ComputerLine, std::move(computer)),
      line(MenuItem::ServerLine, std::string(pick(l, "服务器", "Server")) + ": " + state.server),
      line(MenuItem::ErrorLine, std::move(error)),
      action(MenuItem::OpenFolder, pick(l, "打开配置目录", "Open configuration folder")),
  };
  return view_;
}

const MenuView& DesktopMenu::show_cancelling() {
  // Either entry may be absent from the current view, in which case that edit is skipped.
  if (MenuEntry* status = find(MenuItem::Status)) status->text = pick(language_, "正在取消…", "Cancelling…");
  if (MenuEntry* cancel = find(MenuItem::Cancel)) cancel->enabled = false;
  return view_;
}

MenuEntry* DesktopMenu::find(MenuItem item) {
  for (MenuEntry& entry : view_.top) {
    if (entry.item == item) return &entry;
  }
  return nullptr;
}

}  // namespace tavik_link::tray
