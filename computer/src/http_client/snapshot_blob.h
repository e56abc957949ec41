// The records of the blob upload of a snapshot: what the staged snapshot
// hands to the client, and the server's descriptor of a stored blob.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace computer::http_client {

// A staged snapshot file to upload.
struct BlobUpload {
  std::string path;      // the staged file, read from disk as it is sent
  std::string sha256;    // its digest, 64 lower-case hexadecimal digits
  std::uint64_t byte_size = 0;
  std::string app_id;    // sent as "x-vorn-app-id" and in the preparation
};

// The server's descriptor of a stored blob (lenient: unknown keys ignored,
// all four required). `properties` is any JSON value, kept as it came.
struct SnapshotBlob {
  std::string hash;
  std::uint64_t size = 0;
  std::string media_type;
  nlohmann::json properties;

  nlohmann::ordered_json to_json() const;
  // The error is the reader's text ("missing field `hash`", ...).
  static std::expected<SnapshotBlob, std::string> from_json(const nlohmann::json& value);
  friend bool operator==(const SnapshotBlob&, const SnapshotBlob&) = default;
};

}  // namespace computer::http_client
