/*
 * Gives the tray's bilingual label for each status, drops the login prompt on any status but
 * ConfirmInBrowser, and compares whole states field by field.
 */
#include "desktop/state.h"

namespace tavik_link::desktop {

std::string DesktopState::status_label() const {
  using Kind = DesktopStatus::Kind;
  switch (status.kind) {
    case Kind::NotConnected: return "未连接 / Not connected";
    case Kind::Loading: return "正在读取配置 / Loading";
    case Kind::ConfirmInBrowser: return "等待浏览器确认 / Confirm in browser";
    case Kind::Connecting: return "正在连接 / Connecting";
    case Kind::Stopping: return "等待启动任务停止 / Stopping — finishing disk recovery";
    case Kind::Connected: return "已连接 / Connected to Vorn";
    case Kind::Offline: return "离线，正在重连 / Offline, reconnecting";
    case Kind::Cancelled: return "已取消 / Cancelled — retry available";
    // Only Failed carries a message, e.g. failed(kRuntimeStopped) reads "失败 / Failed: runtime
    // stopped".
    case Kind::Failed: return "失败 / Failed: " + status.message;
    case Kind::InvalidConfig: return "配置损坏：保留原文件；修复后重试 / Invalid config";
  }
  return {};
}

void DesktopState::transition(DesktopStatus next) {
  // This keeps a finished login's prompt from showing beside a later status such as Connecting.
  if (next.kind != DesktopStatus::Kind::ConfirmInBrowser) login_prompt.reset();
  status = std::move(next);
}

bool operator==(const DesktopState& a, const DesktopState& b) {
  // The prompt is compared by user code, verification URI and expiry. Two empty prompts are equal;
  // one empty and one set are not.
  auto same_prompt = [](const auto& x, const auto& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return x->user_code == y->user_code && x->verification_uri == y->verification_uri &&
           x->expires_in == y->expires_in;
  };
  return a.server == b.server && a.computer_id == b.computer_id && same_prompt(a.login_prompt, b.login_prompt) &&
         a.status == b.status;
}

}  // namespace tavik_link::desktop
