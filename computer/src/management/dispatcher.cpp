#include "management.h"

#include "tools/error.h"

namespace computer::management {

boost::asio::awaitable<nlohmann::json> ManagementDispatcher::execute_admitted(
    std::shared_ptr<ManagementDispatcher> /*self*/, protocol::ManagementRequest /*request*/,
    std::optional<std::uint64_t> /*ticket*/) {
  co_return protocol::failed(tools::codes::kManagementFailed, kNotAvailable);
}

}  // namespace computer::management
