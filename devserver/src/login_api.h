// The login server: POST /computer/login/start, poll and cancel, and the
// verification page where a person approves or denies a code.
#pragma once

#include "http_message.h"
#include "logins.h"
#include "server_context.h"

namespace devserver::login_api {

Reply start(ServerContext& ctx, const IncomingRequest& request);
Reply poll(ServerContext& ctx, const IncomingRequest& request);
Reply cancel(ServerContext& ctx, const IncomingRequest& request);

// GET /computer/login/verify?user_code=...: the page with the code, the
// machine's description and the two buttons.
Reply verification_page(ServerContext& ctx, const IncomingRequest& request);
// POST /computer/login/verify: a form with user_code, decision and the
// form_token of the page; without the login's token it is refused (403).
Reply verification_decision(ServerContext& ctx, const IncomingRequest& request);

// Approves (making a new computer identity) or denies a pending login.
// Answers 404 for no login, 410 when it expired, 409 when already decided.
Reply decide(ServerContext& ctx, Login* login, bool approve);

// Ends a pending login's time now, as if it had run out (so tests need not
// wait for a clock). Answers 404 for no login, 409 when already decided.
Reply expire(Login* login);

}  // namespace devserver::login_api
