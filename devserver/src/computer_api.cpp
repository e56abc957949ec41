/*
 * Handlers for the endpoints the Computer calls. Each one parses the JSON body with json_body,
 * which returns a ready error reply when parsing fails. It then checks the body with record_checks
 * or a protocol type's from_json, hands the result to ctx.reports, ctx.identities or ctx.blobs,
 * and answers with JSON. Every check runs before any state is changed, so a rejected request
 * leaves the context as it was. The authenticated handlers get the computer id that the dispatcher
 * resolved; the two blob handlers ignore it and require the x-vorn-app-id header instead.
 */
#include "computer_api.h"

#include "json_body.h"
#include "protocol.h"
#include "record_checks.h"
#include "sha256.h"

namespace devserver::computer_api {

using nlohmann::json;

namespace {

const json kAccepted = {{"accepted", true}};

// Both blob handlers test for the header before they read the body, so a request without it gets
// this answer even when its body is malformed.
Reply missing_app_id() {
  return error_reply(400, "invalid_request", "x-vorn-app-id header is required");
}

}  // namespace

Reply activate(ServerContext& ctx, const IncomingRequest& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  auto decoded = computer::protocol::ActivationRequest::from_json(*body);
  if (!decoded) return invalid_record("invalid_request", decoded.error());
  // An empty result from redeem becomes a 400 answer; otherwise the new computer id and credential
  // go back to the caller, and the caller must keep the credential for later authenticated calls.
  auto identity = ctx.identities.redeem(decoded->activation_code, decoded->hostname, decoded->home_directory);
  if (!identity) {
    return error_reply(400, "invalid_activation_code", "activation code is unknown or already used");
  }
  return json_reply(200, computer::protocol::ActivateResponse{identity->computer_id, identity->credential}.to_json());
}

Reply settlements(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (auto problem = record_checks::settlement(*body)) return invalid_record("invalid_settlement", *problem);
  // get<std::string> here depends on record_checks::settlement having passed. The id is copied out
  // before the body is moved into settle.
  std::string invocation_id = (*body)["invocation_id"].get<std::string>();
  // The setting is read once, so the reply reports exactly the flag that settle was given.
  const bool recorded = ctx.settings.settlements_recorded;
  std::string receipt = ctx.reports.settle(computer_id, invocation_id, std::move(*body), recorded);
  return json_reply(200, {{"receipt", receipt}, {"recorded", recorded}});
}

Reply management_result(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (auto problem = record_checks::management_result(*body)) {
    return invalid_record("invalid_management_result", *problem);
  }
  ctx.reports.management_result(computer_id, std::move(*body));
  return json_reply(200, kAccepted);
}

Reply command_events(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id) {
  auto body = json_body(request);
  if (!body) return body.error();
  auto report = computer::protocol::CommandStateReport::from_json(*body);
  if (!report) return invalid_record("invalid_command_event", report.error());
  // The ack echoes the decoded report's stable_key, command_id and revision, while the raw body is
  // what gets stored.
  computer::protocol::CommandEventAck ack{report->stable_key, report->command_id, report->revision};
  ctx.reports.command_event(computer_id, std::move(*body));
  return json_reply(200, ack.to_json());
}

Reply command_recovery(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (auto recovery = computer::protocol::CommandRecovery::from_json(*body); !recovery) {
    return invalid_record("invalid_command_recovery", recovery.error());
  }
  // Each recovered report is also the command's latest known state.
  for (const auto& report : (*body)["commands"]) ctx.reports.command_event(computer_id, report);
  // The count is taken before the body is moved into command_recovery, because the moved-from body
  // can no longer be read.
  std::size_t count = (*body)["commands"].size();
  ctx.reports.command_recovery(computer_id, std::move(*body));
  return json_reply(200, {{"accepted", true}, {"commands", count}});
}

Reply environment(ServerContext& ctx, const IncomingRequest& request, const std::string& computer_id) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (auto problem = record_checks::environment(*body)) return invalid_record("invalid_environment", *problem);
  ctx.reports.environment(computer_id, std::move(*body));
  return json_reply(200, kAccepted);
}

Reply prepare_blob(ServerContext& ctx, const IncomingRequest& request, const std::string&) {
  if (!request.header("x-vorn-app-id")) return missing_app_id();
  auto body = json_body(request);
  if (!body) return body.error();
  if (auto problem = record_checks::prepare_blob(*body)) return invalid_record("invalid_blob_request", *problem);
  std::string digest = (*body)["sha256"].get<std::string>();
  // Nothing is stored here. A digest that is already held answers "available" with its descriptor;
  // any other digest answers "upload_required".
  if (ctx.blobs.contains(digest)) {
    return json_reply(200, {{"status", "available"}, {"blob", ctx.blobs.descriptor(digest)}});
  }
  return json_reply(200, {{"status", "upload_required"}});
}

Reply upload_blob(ServerContext& ctx, const IncomingRequest& request, const std::string&, const std::string& digest) {
  auto app_id = request.header("x-vorn-app-id");
  if (!app_id) return missing_app_id();
  // The digest comes from the path, so its form is checked before the body is hashed.
  if (!record_checks::is_sha256_hex(digest)) {
    return error_reply(400, "invalid_digest", "blob digest must be 64 lower-case hexadecimal digits");
  }
  // The whole body is hashed and compared with the path digest, so the content has to match before
  // anything is stored.
  if (computer::sha256_hex(request.body) != digest) {
    return error_reply(400, "digest_mismatch", "blob content does not match its digest");
  }
  // Uploading a digest that is already stored keeps the first copy and its app id; the reply is
  // the same descriptor either way.
  if (!ctx.blobs.contains(digest)) ctx.blobs.put(digest, request.body, std::string(*app_id));
  return json_reply(200, ctx.blobs.descriptor(digest));
}

}  // namespace devserver::computer_api
