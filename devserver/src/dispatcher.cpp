/*
 * Turns each request into a Plan for the connection to carry out. Operator paths and the login
 * verification page go straight to their handlers and are not recorded. Any other known path is
 * matched to a Route, recorded in ctx.requests, and checked against the fault switches, its method
 * and, when needed, its credential before its handler runs. answered stores the final status for
 * each of these requests. The events endpoint gives a StreamPlan instead of a Reply, and its
 * replay point and skip set come from Last-Event-ID. body_limit_for lets the connection refuse an
 * oversized body before any dispatch.
 */
#include "dispatcher.h"

#include <charconv>
#include <functional>
#include <set>

#include "computer_api.h"
#include "endpoints.h"
#include "login_api.h"
#include "operator_api.h"

namespace devserver {

namespace {

// route_of and body_limit_for share this prefix, so the large body limit applies to PUTs on the
// paths that reach the blob upload route.
constexpr std::string_view kBlobPrefix = "/v1/blobs/";
// 268435456 bytes is 256 MiB.
constexpr std::size_t kSnapshotLimit = 268435456;  // the largest snapshot a Computer uploads
constexpr std::size_t kRecordLimit = 16 * 1024 * 1024;

using AuthedHandler = std::function<Reply(ServerContext&, const IncomingRequest&, const std::string&)>;
using OpenHandler = std::function<Reply(ServerContext&, const IncomingRequest&)>;

// Only one of the two handlers is set, as the flag selects. The events route sets neither, because
// computer_request returns a stream plan before it would call a handler.
struct Route {
  std::string_view endpoint;
  std::string_view method;
  bool authenticated = true;
  AuthedHandler authed;  // authenticated endpoints
  OpenHandler open;      // the rest
};

// The Computer-facing route of a path; the event stream is handled apart.
std::optional<Route> route_of(const std::string& path) {
  using namespace computer_api;
  if (path == "/computer/login/start") return Route{endpoints::kLoginStart, "POST", false, {}, login_api::start};
  if (path == "/computer/login/poll") return Route{endpoints::kLoginPoll, "POST", false, {}, login_api::poll};
  if (path == "/computer/login/cancel") return Route{endpoints::kLoginCancel, "POST", false, {}, login_api::cancel};
  if (path == "/v1/activate_computer") return Route{endpoints::kActivate, "POST", false, {}, activate};
  if (path == "/v1/computer/events") return Route{endpoints::kEvents, "GET", true, {}, {}};
  if (path == "/v1/computer/settlements") return Route{endpoints::kSettlements, "POST", true, settlements, {}};
  if (path == "/computer/management-result") {
    return Route{endpoints::kManagementResult, "POST", true, management_result, {}};
  }
  if (path == "/v1/computer/command-events") return Route{endpoints::kCommandEvents, "POST", true, command_events, {}};
  if (path == "/v1/computer/command-recovery") {
    return Route{endpoints::kCommandRecovery, "POST", true, command_recovery, {}};
  }
  if (path == "/v1/computer/environment") return Route{endpoints::kEnvironment, "POST", true, environment, {}};
  if (path == "/v1/prepare_blob") return Route{endpoints::kPrepareBlob, "POST", true, prepare_blob, {}};
  if (path.starts_with(kBlobPrefix)) {
    // The rest of the path is the digest, for example "abc" from "/v1/blobs/abc". It is not
    // checked here; upload_blob rejects one that is not hex.
    std::string digest = path.substr(kBlobPrefix.size());
    return Route{endpoints::kBlobUpload, "PUT", true,
                 [digest](ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id) {
                   return upload_blob(ctx, request, computer_id, digest);
                 },
                 {}};
  }
  // dispatch answers a path with no route with 404.
  return std::nullopt;
}

// The id after which a new lease replays: the number in Last-Event-ID, or
// everything when the header is absent or not one of this server's ids.
std::uint64_t replay_after(std::optional<std::string_view> last_event_id) {
  // For example, "  42" becomes 42 once the leading spaces are stripped. "42x", "-1" and an empty
  // value fail from_chars or leave characters unparsed, so they return 0 and replay everything.
  if (!last_event_id) return 0;
  std::string_view text = *last_event_id;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

// A Computer that starts afresh asks for every event; like the real server,
// this one then leaves out the invocations whose settlements it has recorded,
// as they stand when the lease opens.
std::set<std::uint64_t> recorded_events(const ServerContext& ctx, const std::string& computer_id) {
  std::set<std::uint64_t> skip;
  // Every queued event is scanned from the start. A tool invocation whose settlement the reports
  // mark as recorded is left out of the replay.
  for (const QueuedEvent& event : ctx.events.after(computer_id, 0)) {
    if (!event.invocation_id.empty() && ctx.reports.recorded(computer_id, event.invocation_id)) skip.insert(event.id);
  }
  return skip;
}

Plan answered(ServerContext& ctx, std::uint64_t seq, std::chrono::milliseconds delay, Reply reply, bool faulted) {
  // The status is recorded here, before the connection sleeps for the delay and writes the answer.
  ctx.requests.answered(seq, reply.status, faulted);
  return Plan{delay, std::move(reply)};
}

Plan computer_request(ServerContext& ctx, const IncomingRequest& request, const Route& route) {
  const std::string endpoint(route.endpoint);
  // The request is recorded before any check, so 405 and 401 answers appear in the records too.
  // notify_all wakes waiters on ctx.changes so they see the new request.
  std::uint64_t seq = ctx.requests.add(endpoint, request, route.endpoint == endpoints::kBlobUpload);
  ctx.changes.notify_all();

  // The delay is fetched first, so it applies alike to injected, rejected and handled answers.
  auto delay = ctx.faults.take_delay(endpoint);
  // An injected response replaces all later checks and is recorded as faulted.
  if (auto injected = ctx.faults.take_respond(endpoint)) return answered(ctx, seq, delay, std::move(*injected), true);
  if (request.method != route.method) {
    Reply reply = error_reply(405, "method_not_allowed", "use " + std::string(route.method));
    reply.headers.push_back({"Allow", std::string(route.method)});
    return answered(ctx, seq, delay, std::move(reply), false);
  }
  if (!route.authenticated) return answered(ctx, seq, delay, route.open(ctx, request), false);

  auto computer_id = ctx.identities.authenticate(request.header("Authorization"));
  if (!computer_id) {
    return answered(ctx, seq, delay, error_reply(401, "unauthorized", "missing or unknown computer credential"), false);
  }
  // The computer id is attached to the record only after the credential has been accepted.
  ctx.requests.set_computer(seq, *computer_id);
  if (route.endpoint == endpoints::kEvents) {
    // A stream has no Reply to pass through answered, so its 200 is recorded as soon as the plan
    // is made.
    ctx.requests.answered(seq, 200, false);
    auto last_event_id = request.header("Last-Event-ID");
    // When Last-Event-ID is present, the stream resumes after that id and skips nothing. Without
    // it, the stream replays from 0 and leaves out the invocations already recorded.
    return Plan{delay, StreamPlan{*computer_id, replay_after(last_event_id),
                                  last_event_id ? std::optional<std::string>(*last_event_id) : std::nullopt,
                                  ctx.faults.take_close_stream(),
                                  last_event_id ? std::set<std::uint64_t>() : recorded_events(ctx, *computer_id)}};
  }
  return answered(ctx, seq, delay, route.authed(ctx, request, *computer_id), false);
}

}  // namespace

Plan dispatch(ServerContext& ctx, const IncomingRequest& request) {
  const std::string& path = request.path;
  if (path.starts_with("/operator/")) {
    auto answer = operator_api::handle(ctx, request);
    // An operator answer can be a WaitPlan, which the connection resolves by polling it after each
    // change. Operator requests never get a delay.
    if (auto* wait = std::get_if<WaitPlan>(&answer)) return Plan{{}, std::move(*wait)};
    return Plan{{}, std::get<Reply>(std::move(answer))};
  }
  if (path == "/computer/login/verify") {
    if (request.method == "GET") return Plan{{}, login_api::verification_page(ctx, request)};
    if (request.method == "POST") {
      Reply reply = login_api::verification_decision(ctx, request);
      // Waiters on ctx.changes are woken so they see the approval or denial.
      ctx.changes.notify_all();
      return Plan{{}, std::move(reply)};
    }
    return Plan{{}, error_reply(405, "method_not_allowed", "use GET or POST")};
  }
  if (auto route = route_of(path)) return computer_request(ctx, request, *route);
  return Plan{{}, error_reply(404, "not_found", "no endpoint " + path)};
}

std::size_t body_limit_for(std::string_view method, std::string_view target) {
  // The raw target is tested, query included, so "PUT /v1/blobs/ab?x=1" still gets the snapshot
  // limit.
  return method == "PUT" && target.starts_with(kBlobPrefix) ? kSnapshotLimit : kRecordLimit;
}

}  // namespace devserver
