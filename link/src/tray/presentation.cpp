/*
 * Turns one desktop state into what the tray shows. model_of builds a title from the hostname and
 * a short status word in the chosen language, and sets flags for the actions the current status
 * allows. tooltip then prefixes that title and appends the user code while one is shown.
 */
#include "tray/presentation.h"

namespace tavik_link::tray {

using Kind = desktop::DesktopStatus::Kind;

const char* short_status(Kind kind, Language language) {
  switch (kind) {
    case Kind::NotConnected: return pick(language, "未连接", "Not connected");
    case Kind::Loading: return pick(language, "正在读取配置", "Loading");
    case Kind::ConfirmInBrowser: return pick(language, "等待浏览器确认", "Confirm in browser");
    case Kind::Connecting: return pick(language, "正在连接", "Connecting");
    case Kind::Stopping: return pick(language, "正在停止", "Stopping");
    case Kind::Connected: return pick(language, "已连接", "Connected");
    case Kind::Offline: return pick(language, "正在重连", "Reconnecting");
    case Kind::Cancelled: return pick(language, "已取消", "Cancelled");
    case Kind::Failed: return pick(language, "连接失败", "Connection failed");
    case Kind::InvalidConfig: return pick(language, "配置损坏", "Invalid configuration");
  }
  // Reached only for a kind outside the listed enumerators, since every case returns; the title
  // then ends in an empty word.
  return "";
}

Model model_of(const desktop::DesktopState& state, const std::string& hostname, Language language) {
  Kind kind = state.status.kind;
  Model model;
  model.title = hostname + " — " + short_status(kind, language);
  // Connect is offered only from resting states: NotConnected, Cancelled, Failed and
  // InvalidConfig; Loading, Connecting, Stopping, Connected and Offline leave it false.
  model.can_connect = kind == Kind::NotConnected || kind == Kind::Cancelled || kind == Kind::Failed ||
                      kind == Kind::InvalidConfig;
  model.can_cancel = kind == Kind::ConfirmInBrowser || kind == Kind::Connecting;
  // Needs both the ConfirmInBrowser kind and a login prompt, since the prompt holds the address to
  // open; ConfirmInBrowser without a prompt leaves it false.
  model.can_open_authorization = kind == Kind::ConfirmInBrowser && state.login_prompt.has_value();
  model.connected = kind == Kind::Connected;
  return model;
}

std::string tooltip(const std::string& title, const std::optional<std::string>& code) {
  std::string text = "Tavik Link — " + title;
  // For example, title "box — Connected" with no code gives "Tavik Link — box — Connected", and
  // with code "ABCD" it gives "Tavik Link — box — Connected — ABCD".
  if (code) text += " — " + *code;
  return text;
}

}  // namespace tavik_link::tray
