#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>

#include "authorization/flow.h"
#include "authorization/urls.h"
#include "blocking.h"
#include "desktop/attempt.h"
#include "platform/platform.h"
#include "utf8.h"

namespace tavik_link::desktop::worker {

namespace asio = boost::asio;
using Kind = DesktopStatus::Kind;

namespace {

// Usable: an identity and a server address the Computer may talk to.
bool usable(const computer::config::ComputerConfig& config) {
  return !computer::utf8::trim(config.computer_id).empty() && !computer::utf8::trim(config.credential).empty() &&
         authorization::server_url(config.vorn_server_url).has_value();
}

// True unless the file system says for sure that nothing, not even a
// dangling link, is named `path`: only a home without config.json at all
// counts as unconfigured.
asio::awaitable<bool> entry_exists(std::string path) {
  auto look = [path] {
    computer::platform::FileStatus status;
    return computer::platform::file_status(path.c_str(), &status) == 0 || errno != ENOENT;
  };
  auto looked = co_await computer::blocking::spawn(look);
  co_return !looked || *looked;
}

// The device login under the worker's locks. It never replaces a
// config.json: one that appeared meanwhile is kept and the login fails.
asio::awaitable<authorization::FlowResult> device_login(WorkerContext& ctx, authorization::CancelFlag cancel) {
  authorization::FlowInputs inputs{ctx.options.server,   ctx.options.home,       ctx.options.hostname,
                                   ctx.options.user_home, ctx.options.no_browser, /*replace=*/false};
  WorkerContext* shown = &ctx;
  authorization::Display display = [shown](const authorization::AuthorizationInfo& info) {
    shown->state.login_prompt = info;
    shown->publish(shown->state);
  };
  auto flow = authorization::authorize_owned(ctx.ownership, std::move(inputs), std::move(cancel), std::move(display));
  co_return co_await std::move(flow);
}

}  // namespace

asio::awaitable<bool> attempt(WorkerContext& ctx, authorization::CancelFlag cancel,
                              bool not_connected_when_unconfigured) {
  ctx.set(Kind::Loading);
  auto loading = config::ComputerConfig::load_owned(ctx.ownership);
  auto loaded = co_await std::move(loading);
  if (loaded) {
    computer::config::ComputerConfig execution = loaded->execution();
    // A broken file is shown as such and left exactly as it is, for the
    // user to repair.
    if (!usable(execution)) {
      ctx.set(Kind::InvalidConfig);
      co_return true;
    }
    ctx.state.server = execution.vorn_server_url;
    ctx.state.computer_id = execution.computer_id;
    auto connecting = connect(ctx, std::move(execution), std::move(cancel));
    co_return co_await std::move(connecting);
  }

  bool unconfigured = false;
  if (loaded.error().kind() == computer::ErrorKind::NotFound) {
    auto looking = entry_exists(computer::config::ComputerConfig::file(ctx.ownership.home()));
    bool exists = co_await std::move(looking);
    unconfigured = !exists;
  }
  if (!unconfigured) {
    ctx.set(Kind::InvalidConfig);
    co_return true;
  }

  ctx.state.computer_id.reset();
  ctx.state.server = ctx.options.server;
  if (not_connected_when_unconfigured) {
    ctx.set(Kind::NotConnected);
    co_return true;
  }
  ctx.set(Kind::ConfirmInBrowser);
  auto login = device_login(ctx, cancel);
  auto signed_in = co_await std::move(login);
  if (!signed_in) {
    ctx.set(cancel.borrow() ? DesktopStatus::of(Kind::Cancelled) : DesktopStatus::failed(signed_in.error()));
    co_return true;
  }
  computer::config::ComputerConfig execution = signed_in->execution();
  ctx.state.server = execution.vorn_server_url;
  ctx.state.computer_id = execution.computer_id;
  auto connecting = connect(ctx, std::move(execution), std::move(cancel));
  co_return co_await std::move(connecting);
}

}  // namespace tavik_link::desktop::worker
