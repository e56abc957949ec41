// What the server keeps of the Computer's reports: settlements by
// invocation id, the latest state of each command, recovery batches,
// management results and environment reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

class Reports {
 public:
  // Keeps the latest body of an invocation and counts its deliveries, so a
  // repeat is recognised by its invocation id; `recorded` says whether the
  // answer told the Computer so. Returns the receipt.
  std::string settle(const std::string& computer_id, const std::string& invocation_id, nlohmann::json body,
                     bool recorded);
  // Whether a settlement of the invocation by that computer was answered as recorded.
  bool recorded(const std::string& computer_id, const std::string& invocation_id) const;
  // Keeps a command's report when its revision is not older than the one kept.
  void command_event(const std::string& computer_id, nlohmann::json report);
  void command_recovery(const std::string& computer_id, nlohmann::json body);
  void management_result(const std::string& computer_id, nlohmann::json body);
  void environment(const std::string& computer_id, nlohmann::json body);

  nlohmann::json settlements_json() const;
  nlohmann::json commands_json() const;
  nlohmann::json recoveries_json() const { return {{"recoveries", recoveries_}}; }
  nlohmann::json management_results_json() const { return {{"results", management_results_}}; }
  nlohmann::json environments_json() const { return {{"environments", environments_}}; }

 private:
  struct Settlement {
    std::string computer_id;
    std::string receipt;
    nlohmann::json body;
    std::uint64_t deliveries = 0;
    bool recorded = false;
  };
  std::map<std::string, Settlement> settlements_;  // by invocation id
  std::map<std::string, nlohmann::json> commands_;  // by stable key: {"computer_id", "report", "events"}
  nlohmann::json recoveries_ = nlohmann::json::array();
  nlohmann::json management_results_ = nlohmann::json::array();
  nlohmann::json environments_ = nlohmann::json::object();  // by computer id
};

// Blobs uploaded by snapshots, by SHA-256 digest.
class BlobStore {
 public:
  bool contains(const std::string& digest) const { return blobs_.contains(digest); }
  void put(const std::string& digest, std::string bytes, std::string app_id);
  // The blob descriptor the Computer reads: hash, size, media_type, properties.
  nlohmann::json descriptor(const std::string& digest) const;
  const std::string* bytes(const std::string& digest) const;
  nlohmann::json to_json() const;

 private:
  struct Blob {
    std::string bytes;
    std::string app_id;
  };
  std::map<std::string, Blob> blobs_;
};

}  // namespace devserver
