/*
 * Turns the JSON params of a snapshot request into a SnapshotRequest. from_params reads path and
 * app_id through non_empty_string, file_only directly, and max_bytes through byte_limit. Each of
 * these looks its key up with member, which yields null for a params value that is not an object
 * or lacks the key. limit() later clamps max_bytes to kMaxSnapshotBytes.
 */
#include "management/snapshot_request.h"

#include <nlohmann/json.hpp>

namespace computer::management::snapshot {

namespace {

const nlohmann::json* member(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto found = params.find(key);
  return found == params.end() ? nullptr : &*found;
}

std::optional<std::string> non_empty_string(const nlohmann::json& params, const char* key) {
  const nlohmann::json* value = member(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> byte_limit(const nlohmann::json& params) {
  const nlohmann::json* value = member(params, "max_bytes");
  if (value == nullptr) return std::nullopt;
  // An unsigned number is taken as is, and a signed one only when it is non-negative. So -1 leaves
  // max_bytes absent, and limit() then gives kMaxSnapshotBytes, instead of the value wrapping to a
  // huge number.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t SnapshotRequest::limit() const {
  // Only absence falls back to the cap. For example, max_bytes 1000 gives 1000, max_bytes 0 gives
  // 0, and 300 MiB gives kMaxSnapshotBytes.
  return max_bytes && *max_bytes < kMaxSnapshotBytes ? *max_bytes : kMaxSnapshotBytes;
}

SnapshotResult<SnapshotRequest> SnapshotRequest::from_params(const nlohmann::json& params) {
  auto path = non_empty_string(params, "path");
  auto app_id = non_empty_string(params, "app_id");
  if (!path || !app_id) return std::unexpected(SnapshotError::failed(std::string(kRequestIncomplete)));
  const nlohmann::json* file_only = member(params, "file_only");
  return SnapshotRequest{.path = std::move(*path),
                         .app_id = std::move(*app_id),
                         .file_only = file_only != nullptr && file_only->is_boolean() && file_only->get<bool>(),
                         .max_bytes = byte_limit(params)};
}

}  // namespace computer::management::snapshot
