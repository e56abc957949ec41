// The receipt file format: names, fingerprints, encoding and decoding.
#include <limits>

#include "canonical_json.h"
#include "json_read.h"
#include "sha256.h"
#include "tools/execution_ledger.h"

namespace computer::tools::execution_ledger {

namespace {

namespace state_names {
constexpr std::string_view kRunning = "running";
constexpr std::string_view kExecutionCompleted = "execution_completed";
constexpr std::string_view kUploadAcknowledged = "upload_acknowledged";
}  // namespace state_names

using Json = nlohmann::json;

// Returns a pointer into `object` rather than a copy, so the result is valid only while that JSON
// value lives; a missing key gives the text "missing field `key`".
std::expected<const Json*, std::string> required(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  return &*it;
}

// Accepts only an unsigned integer that fits 32 bits. For example, 4294967296 is unsigned but
// above the limit, and -1 is an integer but not unsigned; both get the "invalid value: integer"
// message. A string "1" or a float falls through to the type error.
std::expected<std::uint32_t, std::string> read_version(const Json& object) {
  auto value = required(object, "version");
  if (!value) return std::unexpected(value.error());
  const Json& version = **value;
  if (version.is_number_unsigned() &&
      version.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(version.get<std::uint64_t>());
  }
  if (version.is_number_integer()) {  // negative, or beyond 32 bits
    return std::unexpected("invalid value: integer `" + version.dump() + "`, expected u32");
  }
  return std::unexpected(json_read::invalid_type(version, "u32"));
}

// Any unknown text becomes Other; decode then keeps that text in other_state, so state_text writes
// it back unchanged and a receipt with an unknown state survives a decode and encode round trip.
ReceiptState parse_state(std::string_view text) {
  if (text == state_names::kRunning) return ReceiptState::Running;
  if (text == state_names::kExecutionCompleted) return ReceiptState::ExecutionCompleted;
  if (text == state_names::kUploadAcknowledged) return ReceiptState::UploadAcknowledged;
  return ReceiptState::Other;
}

}  // namespace

// For Other the caller's text is returned as a view, so it must outlive the result, as
// receipt.other_state does in encode.
std::string_view state_text(ReceiptState state, std::string_view other_text) {
  switch (state) {
    case ReceiptState::Running: return state_names::kRunning;
    case ReceiptState::ExecutionCompleted: return state_names::kExecutionCompleted;
    case ReceiptState::UploadAcknowledged: return state_names::kUploadAcknowledged;
    case ReceiptState::Other: break;
  }
  return other_text;
}

// A receipt is due only after execution finished, while it is neither unwritten nor recorded, and
// when no retry time is set or that time has come; `<=` makes a retry time equal to `now` due.
bool Receipt::due_for_upload(Instant now) const {
  return state == ReceiptState::ExecutionCompleted && !unwritten && !recorded && (!next_upload || *next_upload <= now);
}

// A SHA-256 hex digest is always 64 characters, so every receipt name has the fixed shape that
// temporary_name in the store cuts its extension from.
std::string receipt_file_name(std::string_view invocation_id) {
  // Named by a digest, never by the id itself: an id is server text and may
  // hold "/", ".." or bytes a file system refuses.
  return sha256_hex(invocation_id) + ".json";
}

std::string canonical(const nlohmann::json& value) { return canonical_json::text(value); }

// The hash covers the canonical text, so two values that canonical_json::text writes identically
// share one fingerprint.
std::string fingerprint(const nlohmann::json& value) {
  return sha256_hex(canonical_json::text(value));
}

ToolResult<std::string> encode(const Receipt& receipt) {
  // The version is an integer and is written directly; every other member goes through `member` in
  // a fixed order, so equal receipts encode to equal bytes.
  std::string out = "{\"version\":" + std::to_string(receipt.version);
  std::string failure;
  // Strings and nested values through the canonical writer, which refuses
  // text that would not read back unchanged.
  auto member = [&](std::string_view key, const Json& value) {
    // After the first refusal the later members are skipped, so only the first error is reported.
    if (!failure.empty()) return;
    auto written = canonical_json::strict_text(value);
    if (!written) {
      failure = written.error();
      return;
    }
    out += ",\"";
    out += key;
    out += "\":";
    out += *written;
  };
  member("fingerprint", receipt.fingerprint);
  member("invocationId", receipt.invocation_id);
  member("toolName", receipt.tool_name);
  member("request", receipt.request);
  member("state", std::string(state_text(receipt.state, receipt.other_state)));
  // An absent result is left out rather than written as null; decode reads both the same way.
  if (receipt.result) member("result", *receipt.result);
  // On failure the partly built text is dropped and nothing is returned.
  if (!failure.empty())
    return std::unexpected(ToolError::failed("unencodable receipt: " + failure));
  out.push_back('}');
  return out;
}

// Every member except result is required, and the first missing or ill-typed one ends decoding
// with its message. Members not named here are never looked at.
std::expected<Receipt, std::string> decode(std::string_view text) {
  auto parsed = json_read::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& object = *parsed;
  if (!object.is_object())
    return std::unexpected(json_read::invalid_type(object, "struct Receipt"));

  Receipt receipt;
  auto version = read_version(object);
  if (!version) return std::unexpected(version.error());
  receipt.version = *version;
  auto fingerprint = json_read::string_member(object, "fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  receipt.fingerprint = std::move(*fingerprint);
  auto invocation_id = json_read::string_member(object, "invocationId");
  if (!invocation_id) return std::unexpected(invocation_id.error());
  receipt.invocation_id = std::move(*invocation_id);
  auto tool_name = json_read::string_member(object, "toolName");
  if (!tool_name) return std::unexpected(tool_name.error());
  receipt.tool_name = std::move(*tool_name);
  auto request = required(object, "request");
  if (!request) return std::unexpected(request.error());
  // The request is kept as whatever JSON value it is; its type is not checked.
  receipt.request = **request;
  auto state = json_read::string_member(object, "state");
  if (!state) return std::unexpected(state.error());
  receipt.state = parse_state(*state);
  if (receipt.state == ReceiptState::Other) receipt.other_state = std::move(*state);
  // A missing or null result both mean "none yet".
  if (auto result = object.find("result"); result != object.end() && !result->is_null()) {
    receipt.result = *result;
  }
  return receipt;
}

}  // namespace computer::tools::execution_ledger
