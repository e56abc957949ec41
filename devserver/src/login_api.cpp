/*
 * Answers the device-code sign-in endpoints and its browser page. start creates a pending login in
 * ctx.logins; the Computer then polls with the device code while a person opens the verification
 * page by user code and posts approve or deny, which decide applies. cancel and expire end a login
 * early. A login leaves pending once, for approved, denied or cancelled, while expiry is judged
 * from expires_at by ctx.logins.expired rather than set by these handlers. Approval registers a
 * new identity in ctx.identities that poll then returns.
 */
#include "login_api.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "json_body.h"
#include "verification_page.h"

namespace devserver::login_api {

using nlohmann::json;

namespace {

Reply expired_reply() { return error_reply(410, "expired_token", "login expired"); }

// The device code of a poll or cancel body, or the 400 answer.
std::expected<std::string, Reply> device_code_of(const IncomingRequest& request) {
  auto body = json_body(request);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object() || !body->contains("deviceCode") || !(*body)["deviceCode"].is_string()) {
    return std::unexpected(error_reply(400, "invalid_request", "deviceCode is required"));
  }
  return (*body)["deviceCode"].get<std::string>();
}

// Why a login can no longer be decided ("expired", "cancelled", "approved",
// "denied"), or nothing while it waits for a decision.
std::optional<std::string> closed_state(const ServerContext& ctx, const Login& login) {
  // A decided or cancelled login reports its own state even past its expiry time; only a pending
  // login can read as expired.
  if (login.state != LoginState::pending) return login_state_name(login.state);
  if (ctx.logins.expired(login)) return "expired";
  return std::nullopt;
}

Reply closed_page(const Login& login, const std::string& state) {
  // expired and cancelled give 410; approved and denied give 409.
  bool gone = state == "expired" || state == "cancelled";
  return verification_html::closed(gone ? 410 : 409, login, state);
}

}  // namespace

Reply start(ServerContext& ctx, const IncomingRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  // operator[] on the non-const body inserts null for a missing key, which then fails is_string,
  // so missing and non-string members get the same 400.
  if (!body->is_object() || !(*body)["homeDirectory"].is_string() || !(*body)["hostname"].is_string()) {
    return error_reply(400, "invalid_request", "homeDirectory and hostname are required");
  }
  const Login& login = ctx.logins.start((*body)["hostname"].get<std::string>(),
                                        (*body)["homeDirectory"].get<std::string>());
  return json_reply(200, {{"deviceCode", login.device_code},
                          {"userCode", login.user_code},
                          {"verificationUri", ctx.settings.base_url + "/computer/login/verify?user_code=" + login.user_code},
                          {"expiresIn", ctx.logins.settings().expires_in_seconds},
                          {"interval", ctx.logins.settings().interval_seconds}});
}

Reply poll(ServerContext& ctx, const IncomingRequest& request) {
  auto device_code = device_code_of(request);
  if (!device_code) return device_code.error();
  Login* login = ctx.logins.by_device_code(*device_code);
  if (login == nullptr) return error_reply(400, "invalid_grant", "unknown device code");
  // Counted before the state is looked at, so polls of closed logins count too.
  ++login->polls;
  switch (login->state) {
    case LoginState::approved:
      // Answered again on every poll, so a poll whose answer was lost can be repeated.
      return json_reply(200, {{"status", "approved"},
                              {"vornServerUrl", ctx.settings.base_url},
                              {"computerId", login->identity->computer_id},
                              {"credential", login->identity->credential}});
    case LoginState::denied: return json_reply(200, {{"status", "denied"}});
    // A cancelled login answers exactly like an expired one, with 410 expired_token.
    case LoginState::cancelled: return expired_reply();
    case LoginState::pending: break;
  }
  // Expiry is checked only for pending logins, so an approved login keeps handing out its
  // credential after expires_at.
  if (ctx.logins.expired(*login)) return expired_reply();
  return json_reply(200, {{"status", "pending"}});
}

Reply cancel(ServerContext& ctx, const IncomingRequest& request) {
  auto device_code = device_code_of(request);
  if (!device_code) return device_code.error();
  Login* login = ctx.logins.by_device_code(*device_code);
  if (login == nullptr) return error_reply(404, "not_found", "unknown device code");
  // Only a pending login becomes cancelled, even one already past expiry; a decided one is left
  // alone and its state is reported, so repeated cancels all answer 200.
  if (login->state == LoginState::pending) login->state = LoginState::cancelled;
  return json_reply(200, {{"status", login_state_name(login->state)}});
}

Reply decide(ServerContext& ctx, Login* login, bool approve) {
  if (login == nullptr) return error_reply(404, "not_found", "no login with this code");
  if (login->state != LoginState::pending) {
    return error_reply(409, "already_decided", std::string("login is already ") + login_state_name(login->state));
  }
  // State is checked before expiry, so a decided login gives 409 even once expired.
  if (ctx.logins.expired(*login)) return expired_reply();
  if (approve) {
    // Approval makes a new computer with a generated id and credential, then copies the hostname
    // and home directory given at start.
    login->identity = ctx.identities.register_computer(std::nullopt, std::nullopt);
    ctx.identities.describe(login->identity->computer_id, login->hostname, login->home_directory);
    login->state = LoginState::approved;
  } else {
    login->state = LoginState::denied;
  }
  json answer = {{"user_code", login->user_code}, {"state", login_state_name(login->state)}};
  if (login->identity) answer["computer_id"] = login->identity->computer_id;
  return json_reply(200, answer);
}

Reply expire(Login* login) {
  if (login == nullptr) return error_reply(404, "not_found", "no login with this code");
  if (login->state != LoginState::pending) {
    return error_reply(409, "already_decided", std::string("login is already ") + login_state_name(login->state));
  }
  // min never extends a login: one already past expiry keeps its time. The state stays pending,
  // and expiry is then read from expires_at.
  login->expires_at = std::min(login->expires_at, std::chrono::steady_clock::now());
  return json_reply(200, {{"user_code", login->user_code}, {"state", "expired"}});
}

Reply verification_page(ServerContext& ctx, const IncomingRequest& request) {
  std::string user_code(request.query_value("user_code").value_or(""));
  Login* login = ctx.logins.by_user_code(user_code);
  if (login == nullptr) {
    return verification_html::refusal(404, "Unknown code",
                                      "There is no sign-in with this code. Check the link shown on the Computer.");
  }
  if (auto state = closed_state(ctx, *login)) return closed_page(*login, *state);
  // Rounded up and floored at 0: 1.2 s left shows as 2, and a past time as 0.
  auto left = std::chrono::ceil<std::chrono::seconds>(login->expires_at - std::chrono::steady_clock::now());
  return verification_html::confirm(*login, static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
}

Reply verification_decision(ServerContext& ctx, const IncomingRequest& request) {
  auto form = parse_form(request.body);
  // form[...] inserts an empty string for a missing field, so absent fields read as empty.
  Login* login = ctx.logins.by_user_code(form["user_code"]);
  if (login == nullptr) {
    return verification_html::refusal(404, "Unknown code", "There is no sign-in with this code.");
  }
  // Checked before anything about the login is revealed or changed: a form
  // posted from another site does not carry the page's token.
  if (!form_token_matches(*login, form["form_token"])) {
    return verification_html::refusal(
        403, "Request refused",
        "This decision did not come from this sign-in's page, so it was not applied. "
        "Open the link shown on the Computer and use the buttons there.");
  }
  const std::string& decision = form["decision"];
  if (decision != "approve" && decision != "deny") {
    return verification_html::refusal(400, "Unknown decision", "Choose Approve or Deny.");
  }
  // Closed logins are shown the closed page here before decide runs; any other non-200 from decide
  // becomes the generic refusal below.
  if (auto state = closed_state(ctx, *login)) return closed_page(*login, *state);
  Reply answer = decide(ctx, login, decision == "approve");
  if (answer.status != 200) {
    return verification_html::refusal(answer.status, "Sign-in not changed", "The sign-in could not be decided.");
  }
  return verification_html::decided(*login);
}

}  // namespace devserver::login_api
