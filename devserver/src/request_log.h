// Everything the Computer sent, in arrival order: each request with its
// endpoint, headers, body and the status it was answered with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_message.h"

namespace devserver {

class RequestLog {
 public:
  // Records a request; returns its sequence number (1, 2, ...). Blob bodies
  // are recorded by size and digest only; other bodies as text, and also as
  // JSON when they parse.
  std::uint64_t add(const std::string& endpoint, const IncomingRequest& request, bool body_is_binary);
  void answered(std::uint64_t seq, unsigned status, bool faulted);
  void set_computer(std::uint64_t seq, const std::string& computer_id);

  // The records after `since`, of one endpoint or of all.
  nlohmann::json list(const std::optional<std::string>& endpoint, std::uint64_t since) const;
  std::size_t count(const std::optional<std::string>& endpoint, std::uint64_t since) const;
  void clear() { records_.clear(); }

 private:
  std::vector<nlohmann::json> records_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace devserver
