#include "login_api.h"

#include "json_body.h"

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

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Reply html_reply(unsigned status, const std::string& title, const std::string& content) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
               "</title></head>\n<body>\n<h1>" + html_escape(title) + "</h1>\n" + content + "</body></html>\n";
  return reply;
}

}  // namespace

Reply start(ServerContext& ctx, const IncomingRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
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
  ++login->polls;
  switch (login->state) {
    case LoginState::approved:
      // Answered again on every poll, so a poll whose answer was lost can be repeated.
      return json_reply(200, {{"status", "approved"},
                              {"vornServerUrl", ctx.settings.base_url},
                              {"computerId", login->identity->computer_id},
                              {"credential", login->identity->credential}});
    case LoginState::denied: return json_reply(200, {{"status", "denied"}});
    case LoginState::cancelled: return expired_reply();
    case LoginState::pending: break;
  }
  if (ctx.logins.expired(*login)) return expired_reply();
  return json_reply(200, {{"status", "pending"}});
}

Reply cancel(ServerContext& ctx, const IncomingRequest& request) {
  auto device_code = device_code_of(request);
  if (!device_code) return device_code.error();
  Login* login = ctx.logins.by_device_code(*device_code);
  if (login == nullptr) return error_reply(404, "not_found", "unknown device code");
  if (login->state == LoginState::pending) login->state = LoginState::cancelled;
  return json_reply(200, {{"status", login_state_name(login->state)}});
}

Reply decide(ServerContext& ctx, Login* login, bool approve) {
  if (login == nullptr) return error_reply(404, "not_found", "no login with this code");
  if (login->state != LoginState::pending) {
    return error_reply(409, "already_decided", std::string("login is already ") + login_state_name(login->state));
  }
  if (ctx.logins.expired(*login)) return expired_reply();
  if (approve) {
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

Reply verification_page(ServerContext& ctx, const IncomingRequest& request) {
  std::string user_code(request.query_value("user_code").value_or(""));
  Login* login = ctx.logins.by_user_code(user_code);
  if (login == nullptr) return html_reply(404, "Unknown code", "<p>There is no sign-in with this code.</p>\n");
  if (login->state != LoginState::pending || ctx.logins.expired(*login)) {
    std::string state = ctx.logins.expired(*login) && login->state == LoginState::pending
                            ? "expired"
                            : login_state_name(login->state);
    return html_reply(200, "Sign-in " + state, "<p>This sign-in is " + html_escape(state) + ".</p>\n");
  }
  std::string code = html_escape(login->user_code);
  std::string form = "<form method=\"post\" action=\"/computer/login/verify\">"
                     "<input type=\"hidden\" name=\"user_code\" value=\"" + code + "\">";
  return html_reply(
      200, "Confirm Computer sign-in",
      "<p>Code: <strong id=\"user-code\">" + code + "</strong></p>\n"
      "<p>Computer: <span id=\"hostname\">" + html_escape(login->hostname) + "</span> &mdash; "
      "<span id=\"home-directory\">" + html_escape(login->home_directory) + "</span></p>\n" +
      form + "<button id=\"approve\" name=\"decision\" value=\"approve\">Approve</button></form>\n" +
      form + "<button id=\"deny\" name=\"decision\" value=\"deny\">Deny</button></form>\n");
}

Reply verification_decision(ServerContext& ctx, const IncomingRequest& request) {
  auto form = parse_form(request.body);
  std::string decision = form["decision"];
  if (decision != "approve" && decision != "deny") {
    return html_reply(400, "Unknown decision", "<p>Choose approve or deny.</p>\n");
  }
  Reply decided = decide(ctx, ctx.logins.by_user_code(form["user_code"]), decision == "approve");
  if (decided.status != 200) {
    return html_reply(decided.status, "Sign-in not changed", "<p>" + html_escape(decided.body) + "</p>\n");
  }
  return decision == "approve"
             ? html_reply(200, "Computer connected", "<p id=\"result\">approved</p>\n")
             : html_reply(200, "Sign-in denied", "<p id=\"result\">denied</p>\n");
}

}  // namespace devserver::login_api
