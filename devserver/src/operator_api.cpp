/*
 * Serves the operator calls under /operator/: handle reads an optional JSON object body, and route
 * picks a handler by exact method and path, with two path-prefix routes for blobs and faults. Most
 * handlers answer at once with a Reply; list_requests can instead return a WaitPlan whose poll
 * callback is asked again until enough requests are recorded or its deadline passes. Calls that
 * change events, leases or settings then call ctx.changes.notify_all() so that anything waiting on
 * it looks again. Logins go through login_api::decide and login_api::expire, which give the 404,
 * 409 and 410 answers.
 */
#include "operator_api.h"

#include <charconv>

#include "endpoints.h"
#include "json_body.h"
#include "login_api.h"

namespace devserver::operator_api {

using nlohmann::json;

namespace {

using Answer = std::variant<Reply, WaitPlan>;

Reply bad_request(const std::string& message) { return error_reply(400, "invalid_request", message); }

// Wrong type counts as absent: a body of {"computer_id": 5} gives nullopt, the same as no key.
std::optional<std::string> string_member(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// The whole text must be an unsigned number; "12abc", "-1", an empty value or an overflowing one
// give nullopt, so the caller's default applies.
std::optional<std::uint64_t> query_number(const IncomingRequest& request, std::string_view key) {
  auto text = request.query_value(key);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Bodies are optional for the operator: an empty body reads as {}.
std::expected<json, Reply> operator_body(const IncomingRequest& request) {
  if (request.body.empty()) return json::object();
  auto body = json_body(request);
  // A non-empty body that fails to parse returns json_body's own error reply unchanged.
  if (!body) return body;
  // Arrays, strings and numbers are refused, because every handler reads members by key.
  if (!body->is_object()) return std::unexpected(bad_request("body must be a JSON object"));
  return body;
}

Reply add_computer(ServerContext& ctx, const json& body) {
  Identity identity = ctx.identities.register_computer(string_member(body, "computer_id"),
                                                       string_member(body, "credential"));
  return json_reply(200, {{"computer_id", identity.computer_id}, {"credential", identity.credential}});
}

Reply issue_code(ServerContext& ctx, const json& body) {
  auto code = ctx.identities.issue_code(string_member(body, "code").value_or(""), string_member(body, "computer_id"));
  // Any error text from issue_code is answered as 409 conflict.
  if (!code) return error_reply(409, "conflict", code.error());
  return json_reply(200, {{"code", *code}});
}

// The first form present wins, in the order data, type, raw_data, raw_frame; the remaining keys
// are ignored, and the new id goes back as a string.
Reply enqueue_event(ServerContext& ctx, const json& body) {
  auto computer_id = string_member(body, "computer_id");
  if (!computer_id) return bad_request("computer_id is required");
  std::string event_name = string_member(body, "event").value_or("");
  if (event_name.find('\n') != std::string::npos) return bad_request("event must be one line");
  std::uint64_t id = 0;
  if (body.contains("data")) {
    id = ctx.events.append_json(*computer_id, body["data"], event_name);
  } else if (auto type = string_member(body, "type")) {
    // The usual envelope, built here so that scripts need not spell it out.
    id = ctx.events.append_json(*computer_id, {{"type", *type}, {"payload", body.value("payload", json())}}, event_name);
  } else if (auto raw = string_member(body, "raw_data")) {
    std::uint64_t filler = 0;
    if (body.contains("filler_bytes")) {
      // Only unsigned JSON integers pass, so -1 or 2.5 are refused, as is anything above
      // kMaxFillerBytes.
      if (!body["filler_bytes"].is_number_unsigned() || body["filler_bytes"].get<std::uint64_t>() > kMaxFillerBytes) {
        return bad_request("filler_bytes must be an integer from 0 to " + std::to_string(kMaxFillerBytes));
      }
      filler = body["filler_bytes"].get<std::uint64_t>();
    }
    id = ctx.events.append_raw_data(*computer_id, *raw, event_name, filler);
  } else if (auto frame = string_member(body, "raw_frame")) {
    // A raw frame takes neither the event name nor filler bytes.
    id = ctx.events.append_raw_frame(*computer_id, *frame);
  } else {
    return bad_request("one of data, type (with payload), raw_data or raw_frame is required");
  }
  ctx.changes.notify_all();
  return json_reply(200, {{"id", std::to_string(id)}});
}

Reply drop_lease(ServerContext& ctx, const json& body) {
  auto computer_id = string_member(body, "computer_id");
  if (!computer_id) return bad_request("computer_id is required");
  // Without "abort", the lease ends with StreamEnd::finish; "dropped" reports what drop_lease
  // returned.
  bool dropped = ctx.events.drop_lease(*computer_id, body.value("abort", false) ? StreamEnd::abort : StreamEnd::finish);
  ctx.changes.notify_all();
  return json_reply(200, {{"dropped", dropped}});
}

// The login a body names by user_code or device_code (null when unknown),
// or the 400 answer.
std::expected<Login*, Reply> login_named(ServerContext& ctx, const json& body) {
  // user_code wins when both are given; an unknown code is a success holding a null pointer, which
  // decide and expire answer with 404.
  if (auto user_code = string_member(body, "user_code")) return ctx.logins.by_user_code(*user_code);
  if (auto device_code = string_member(body, "device_code")) return ctx.logins.by_device_code(*device_code);
  return std::unexpected(bad_request("user_code or device_code is required"));
}

Reply decide_login(ServerContext& ctx, const json& body, bool approve) {
  auto login = login_named(ctx, body);
  if (!login) return login.error();
  return login_api::decide(ctx, *login, approve);
}

Reply expire_login(ServerContext& ctx, const json& body) {
  auto login = login_named(ctx, body);
  if (!login) return login.error();
  return login_api::expire(*login);
}

Reply add_fault(ServerContext& ctx, const json& body) {
  auto id = ctx.faults.add(body);
  if (!id) return bad_request(id.error());
  return json_reply(200, {{"id", *id}});
}

Reply remove_fault(ServerContext& ctx, std::string_view id_text) {
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The id is the path after the prefix, so an empty or non-numeric remainder such as "7x" gets
  // 400 rather than 404.
  if (error != std::errc() || end != id_text.data() + id_text.size()) return bad_request("fault ids are numbers");
  if (!ctx.faults.remove(id)) return error_reply(404, "not_found", "no fault with this id");
  return json_reply(200, {{"removed", id}});
}

// Keys are checked and applied one at a time, so a valid settlements_recorded is already applied
// when a bad keepalive_ms gets 400; an empty body just reports the current values.
Reply change_settings(ServerContext& ctx, const json& body) {
  if (body.contains("settlements_recorded")) {
    if (!body["settlements_recorded"].is_boolean()) return bad_request("settlements_recorded must be a boolean");
    ctx.settings.settlements_recorded = body["settlements_recorded"].get<bool>();
  }
  if (body.contains("keepalive_ms")) {
    // Zero is refused along with non-integers and negatives.
    if (!body["keepalive_ms"].is_number_unsigned() || body["keepalive_ms"].get<std::uint64_t>() == 0) {
      return bad_request("keepalive_ms must be a positive integer");
    }
    ctx.settings.keepalive = std::chrono::milliseconds(body["keepalive_ms"].get<std::uint64_t>());
  }
  ctx.changes.notify_all();
  return json_reply(200, {{"settlements_recorded", ctx.settings.settlements_recorded},
                          {"keepalive_ms", ctx.settings.keepalive.count()}});
}

// GET /operator/requests: the recorded requests after `since`, of one
// endpoint or all. With min_count, the answer waits (up to wait_ms) until
// that many have arrived.
Answer list_requests(ServerContext& ctx, const IncomingRequest& request) {
  std::optional<std::string> endpoint;
  if (auto name = request.query_value("endpoint")) {
    // Names are checked against endpoints::known, so a typo gets 400 instead of an empty list.
    if (!endpoints::known(*name)) return bad_request("unknown endpoint: " + std::string(*name));
    endpoint = std::string(*name);
  }
  std::uint64_t since = query_number(request, "since").value_or(0);
  // Captures endpoint and since by value, so the listing can still run after the request has been
  // handled.
  auto listing = [&ctx, endpoint, since] {
    return json_reply(200, {{"requests", ctx.requests.list(endpoint, since)}});
  };
  auto min_count = query_number(request, "min_count");
  if (!min_count) return listing();
  // wait_ms defaults to 10000; with wait_ms=0 the deadline is already past, so the first poll
  // answers with whatever exists.
  auto wait = std::chrono::milliseconds(query_number(request, "wait_ms").value_or(10000));
  WaitPlan plan;
  plan.deadline = std::chrono::steady_clock::now() + wait;
  plan.poll = [&ctx, endpoint, since, min_count, listing](bool deadline_reached) -> std::optional<Reply> {
    // Keeps waiting while too few requests are recorded; with min_count=3 and two recorded it
    // returns nullopt, and on the third, or at the deadline, it returns the listing anyway.
    if (!deadline_reached && ctx.requests.count(endpoint, since) < *min_count) return std::nullopt;
    return listing();
  };
  return plan;
}

Reply blob(ServerContext& ctx, const std::string& digest) {
  const std::string* bytes = ctx.blobs.bytes(digest);
  if (bytes == nullptr) return error_reply(404, "not_found", "no blob with this digest");
  Reply reply;
  reply.content_type = "application/octet-stream";
  // The stored bytes are sent as the body with an octet-stream type, not wrapped in JSON.
  reply.body = *bytes;
  return reply;
}

Answer route(ServerContext& ctx, const IncomingRequest& request, const json& body) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  // Read for every call but used only by GET /operator/events.
  auto computer_filter = request.query_value("computer_id");

  if (m == "GET" && p == "/operator/health") return json_reply(200, {{"ok", true}, {"url", ctx.settings.base_url}});
  if (m == "GET" && p == "/operator/computers") return json_reply(200, ctx.identities.to_json());
  if (m == "POST" && p == "/operator/computers") return add_computer(ctx, body);
  if (m == "POST" && p == "/operator/activation-codes") return issue_code(ctx, body);
  if (m == "GET" && p == "/operator/events") {
    return json_reply(200, ctx.events.to_json(computer_filter ? std::optional<std::string>(*computer_filter)
                                                              : std::nullopt));
  }
  if (m == "POST" && p == "/operator/events") return enqueue_event(ctx, body);
  if (m == "POST" && p == "/operator/leases/drop") return drop_lease(ctx, body);
  if (m == "GET" && p == "/operator/logins") return json_reply(200, ctx.logins.to_json());
  if (m == "POST" && p == "/operator/logins/approve") return decide_login(ctx, body, true);
  if (m == "POST" && p == "/operator/logins/deny") return decide_login(ctx, body, false);
  if (m == "POST" && p == "/operator/logins/expire") return expire_login(ctx, body);
  if (m == "GET" && p == "/operator/requests") return list_requests(ctx, request);
  if (m == "DELETE" && p == "/operator/requests") {
    ctx.requests.clear();
    return json_reply(200, {{"cleared", true}});
  }
  if (m == "GET" && p == "/operator/settlements") return json_reply(200, ctx.reports.settlements_json());
  if (m == "GET" && p == "/operator/commands") return json_reply(200, ctx.reports.commands_json());
  if (m == "GET" && p == "/operator/command-recoveries") return json_reply(200, ctx.reports.recoveries_json());
  if (m == "GET" && p == "/operator/management-results") return json_reply(200, ctx.reports.management_results_json());
  if (m == "GET" && p == "/operator/environments") return json_reply(200, ctx.reports.environments_json());
  if (m == "GET" && p == "/operator/blobs") return json_reply(200, ctx.blobs.to_json());
  // The digest is the raw rest of the path, with no decoding.
  if (m == "GET" && p.starts_with("/operator/blobs/")) return blob(ctx, p.substr(std::string_view("/operator/blobs/").size()));
  if (m == "GET" && p == "/operator/faults") return json_reply(200, ctx.faults.to_json());
  if (m == "POST" && p == "/operator/faults") return add_fault(ctx, body);
  // The exact DELETE is tested before the prefix route; "/operator/faults/" with nothing after it
  // takes the prefix route and gets 400.
  if (m == "DELETE" && p == "/operator/faults") {
    ctx.faults.clear();
    return json_reply(200, {{"cleared", true}});
  }
  if (m == "DELETE" && p.starts_with("/operator/faults/")) {
    return remove_fault(ctx, std::string_view(p).substr(std::string_view("/operator/faults/").size()));
  }
  if (m == "POST" && p == "/operator/settings") return change_settings(ctx, body);
  // Any other method and path pair gets 404 naming both.
  return error_reply(404, "not_found", "no operator call " + m + " " + p);
}

}  // namespace

// The body is parsed before routing, so malformed JSON is refused even on a path that would be 404
// or on a GET.
Answer handle(ServerContext& ctx, const IncomingRequest& request) {
  auto body = operator_body(request);
  if (!body) return body.error();
  return route(ctx, request, *body);
}

}  // namespace devserver::operator_api
