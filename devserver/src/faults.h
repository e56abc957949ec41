// Fault switches set by the operator: answer the next requests of an
// endpoint with a given status and body, delay answers, end event streams
// early. Each rule applies a given number of times, or until cleared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_log.h"
#include "http_message.h"

namespace devserver {

struct CloseStreamFault {
  std::uint64_t after_frames = 0;
  StreamEnd how = StreamEnd::finish;
};

class Faults {
 public:
  // Adds a rule from its JSON form (see README.md); returns its id or the
  // reason it was refused.
  std::expected<std::uint64_t, std::string> add(const nlohmann::json& rule);
  void clear() { rules_.clear(); }
  // Removes the rule with that id; false when there is none.
  bool remove(std::uint64_t id);

  // Each take_ uses up one application of the first matching rule.
  std::optional<Reply> take_respond(std::string_view endpoint);
  std::chrono::milliseconds take_delay(std::string_view endpoint);
  std::optional<CloseStreamFault> take_close_stream();

  nlohmann::json to_json() const;

 private:
  enum class Kind { respond, delay, close_stream };
  struct Rule {
    std::uint64_t id = 0;
    Kind kind = Kind::respond;
    std::string endpoint;
    std::optional<std::uint64_t> remaining;  // nothing: until cleared
    Reply reply;                             // respond
    std::chrono::milliseconds delay{0};      // delay
    CloseStreamFault close;                  // close_stream
    nlohmann::json source;                   // the rule as given, for listing
  };
  // A copy of the first matching rule, used up once.
  std::optional<Rule> take(Kind kind, std::string_view endpoint);

  std::vector<Rule> rules_;
  std::uint64_t next_id_ = 1;
};

}  // namespace devserver
