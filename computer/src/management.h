// ManagementDispatcher: runs the management requests of the service's user
// interface (browse, search, stat, find, conditional writes, snapshots).
//
// current-directory, directory-check and file-read run here; the operations
// still missing in this build answer kNotAvailable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol.h"

namespace computer::management {

inline constexpr std::string_view kNotAvailable = "management operations are not available in this build yet";

class ManagementDispatcher {
 public:
  static std::shared_ptr<ManagementDispatcher> create() { return std::make_shared<ManagementDispatcher>(); }

  // Takes the next search ticket (the search generation after incrementing).
  std::uint64_t next_search_ticket() { return search_generation_.fetch_add(1) + 1; }
  std::uint64_t search_generation() const { return search_generation_.load(); }

  // Stops the dispatcher: operations still running end as soon as they can.
  void close() { closed_.store(true); }
  bool is_closed() const { return closed_.load(); }

  // The outcome of one admitted request (completed or failed; never an
  // error of the call). `ticket` is the search ticket taken at admission.
  static boost::asio::awaitable<nlohmann::json> execute_admitted(std::shared_ptr<ManagementDispatcher> self,
                                                                 protocol::ManagementRequest request,
                                                                 std::optional<std::uint64_t> ticket);

 private:
  std::atomic<std::uint64_t> search_generation_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace computer::management
