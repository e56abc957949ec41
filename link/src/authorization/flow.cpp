/*
 * Runs the device login under the home's instance locks. It checks the home, resolves the login
 * server (given, or remembered in the login metadata), posts start and parses the grant. It then
 * passes a Granted bundle to after_grant for display, browser, polling and save. Each coroutine
 * takes its inputs by value, so no step refers to a caller's frame. A failure in after_grant, or a
 * grant that failed to parse but still named a device code, triggers a best-effort cancel at the
 * server before the error is returned. On success the environment is reported once and the saved
 * record is returned.
 */
#include "authorization/flow.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

#include "authorization/browser.h"
#include "authorization/http_error.h"
#include "authorization/poll.h"
#include "authorization/post.h"
#include "authorization/urls.h"
#include "blocking.h"
#include "environment_report.h"
#include "log_line.h"
#include "sync/time_limit.h"

namespace tavik_link::authorization {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kLoginPath = "/computer/login/";

// Everything the steps after the grant need; copied into each coroutine.
struct Granted {
  computer::Ownership ownership;
  FlowInputs inputs;
  std::string server;  // S, normalised
  LoginClient client;
  Grant grant;
  std::chrono::steady_clock::time_point deadline;
};

// The login server: the given one, else the one of the previous browser login.
asio::awaitable<std::expected<std::string, std::string>> login_server(computer::Ownership ownership,
                                                                      std::string given) {
  // With no server given, any load failure and a record without a login server both end in
  // kServerRequired. This covers a missing config.json or metadata file.
  if (given.empty()) {
    auto loading = config::ComputerConfig::load_owned(ownership);
    auto loaded = co_await std::move(loading);
    if (!loaded || !loaded->login_server()) co_return std::unexpected(kServerRequired);
    given = *loaded->login_server();
  }
  // The given and the remembered address both go through server_url, so both are normalised and
  // checked by the same rules.
  co_return server_url(given);
}

// Best effort: lets the server forget a login that will not be completed.
asio::awaitable<void> cancel_login(LoginClient client, std::string server, std::string device_code) {
  // The request goes to the normalised server plus "/computer/login/cancel". Whether it succeeds,
  // fails, is refused or runs past kCancelLimit, the result is discarded.
  auto posting = client.post(server + kLoginPath + "cancel", {{"deviceCode", device_code}});
  auto limited = computer::sync::within(kCancelLimit, std::move(posting));
  auto posted = co_await std::move(limited);
  (void)posted;
}

// Steps 5 to 9: show, browser, poll, save.
asio::awaitable<FlowResult> after_grant(Granted granted, CancelFlag cancel, Display display) {
  // The code and link are shown before the browser is tried, so the user has them even if opening
  // fails or is skipped.
  display(info_of(granted.grant));

  if (!granted.inputs.no_browser) {
    auto opening = open_browser(granted.grant.verification_uri);
    auto watching = cancelled(cancel);
    // The two race: whichever finishes first cancels the other. The variant's index 0 holds the
    // open result, and index 1 means the cancel flag won.
    auto open_or_cancel = std::move(opening) || std::move(watching);
    auto opened = co_await std::move(open_or_cancel);
    if (opened.index() == 1) co_return std::unexpected(kLoginCancelled);
    // The link is on the screen: a browser that cannot be opened is not fatal.
    if (auto& outcome = std::get<0>(opened); !outcome) computer::log_line(outcome.error() + kOpenManually);
  }

  // poll receives the grant's deadline and the same cancel flag, so both expiry and user
  // cancellation end the wait there.
  auto polling = poll(granted.client, granted.server + kLoginPath + "poll", granted.grant, granted.deadline, cancel);
  auto approved = co_await std::move(polling);
  if (!approved) co_return std::unexpected(approved.error());

  // The record keeps the normalised login server next to the approved identity, so a later login
  // with no server given reuses it.
  config::ComputerConfig record(
      computer::config::ComputerConfig{approved->vorn_server_url, approved->computer_id, approved->credential,
                                       granted.inputs.home},
      granted.server);
  auto saving = record.save_owned(granted.ownership, granted.inputs.replace);
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(std::string(kSaveFailed) + " (" + saved.error().message() + "); " + kConfigurationKept);
  }
  co_return record;
}

}  // namespace

asio::awaitable<FlowResult> authorize(FlowInputs inputs, CancelFlag cancel, Display display) {
  auto acquiring = computer::Ownership::acquire_async(inputs.home);
  auto ownership = co_await std::move(acquiring);
  if (!ownership) co_return std::unexpected(ownership.error().message());
  auto flow = authorize_owned(std::move(*ownership), std::move(inputs), std::move(cancel), std::move(display));
  co_return co_await std::move(flow);
}

asio::awaitable<FlowResult> authorize_owned(computer::Ownership ownership, FlowInputs inputs, CancelFlag cancel,
                                            Display display) {
  // spawn gives two layers: the outer expected fails when the pool itself fails, and the inner
  // SysResult is check_home's own result.
  auto check = [ownership, home = inputs.home] { return ownership.check_home(home); };
  auto checked = co_await computer::blocking::spawn(check);
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return std::unexpected(checked->error().message());

  auto finding = login_server(ownership, inputs.server);
  auto server = co_await std::move(finding);
  if (!server) co_return std::unexpected(server.error());

  auto client = LoginClient::build();
  if (!client) co_return std::unexpected(client.error());

  // Start. It is not interrupted by the flag: it is short, and cancelling
  // it half-way would leave a login at the server that we could not name.
  nlohmann::ordered_json start_body = {{"homeDirectory", inputs.user_home}, {"hostname", inputs.hostname}};
  auto starting = client->post(*server + kLoginPath + "start", std::move(start_body));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  // A status outside 200–299 ends the flow before any grant is read. No cancel is sent here,
  // because no device code is known yet.
  if (started->status < 200 || started->status > 299) co_return std::unexpected(http_error(started->status));
  auto grant = read_grant(started->body);
  if (!grant) {
    // A malformed grant can still carry a device code; cancelling it stops the server from holding
    // a login that nobody will poll.
    if (grant.error().device_code) {
      auto cancelling = cancel_login(*client, *server, *grant.error().device_code);
      co_await std::move(cancelling);
    }
    co_return std::unexpected(grant.error().message);
  }
  // The deadline uses steady_clock, so wall-clock changes do not move it. For example, expires_in
  // 600 gives now + 600 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grant->expires_in);

  // The device code is copied before the grant is moved into Granted, because the cancel after a
  // failure still needs it.
  std::string device_code = grant->device_code;
  Granted granted{ownership, inputs, *server, *client, std::move(*grant), deadline};
  auto finishing = after_grant(std::move(granted), std::move(cancel), std::move(display));
  auto finished = co_await std::move(finishing);
  if (!finished) {
    // This runs for every failure after the grant, including user cancellation, polling expiry and
    // a failed save.
    auto cancelling = cancel_login(*client, *server, std::move(device_code));
    co_await std::move(cancelling);
    co_return std::unexpected(finished.error());
  }

  // The report uses the saved core record; its outcome is not consulted, so a failed report does
  // not fail the login.
  auto reporting = report_environment_once(finished->execution());
  co_await std::move(reporting);
  co_return std::move(*finished);
}

}  // namespace tavik_link::authorization
