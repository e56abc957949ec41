/*
 * Converts SnapshotBlob to and from JSON. to_json writes the four fields in a fixed order.
 * from_json reads them through json_read::Fields, which records failures and, in finish, returns
 * either the blob or the error text.
 */
#include "http_client/snapshot_blob.h"

#include "json_read.h"

namespace computer::http_client {

namespace {

// Distinguishes the two failures. A negative integer such as -1 gets the invalid-integer text, and
// a float such as 1.5 or a string gets the invalid-type text.
std::expected<std::uint64_t, std::string> as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return std::unexpected(json_read::invalid_integer(value, "u64"));
  return std::unexpected(json_read::invalid_type(value, "u64"));
}

}  // namespace

nlohmann::ordered_json SnapshotBlob::to_json() const {
  nlohmann::ordered_json json;
  json["hash"] = hash;
  json["size"] = size;
  json["media_type"] = media_type;
  json["properties"] = properties;
  return json;
}

std::expected<SnapshotBlob, std::string> SnapshotBlob::from_json(const nlohmann::json& value) {
  json_read::Fields fields(value, "struct SnapshotBlob");
  SnapshotBlob blob;
  blob.hash = fields.string("hash");
  nlohmann::json size = fields.any("size");
  // Converts size only while no failure has been recorded, so the conversion never runs after an
  // earlier field has failed.
  if (fields.ok()) {
    auto number = as_u64(size);
    if (number) {
      blob.size = *number;
    } else {
      fields.fail(std::move(number.error()));
    }
  }
  blob.media_type = fields.string("media_type");
  blob.properties = fields.any("properties");
  return std::move(fields).finish(std::move(blob));
}

}  // namespace computer::http_client
