/*
 * Renders a RuntimeError's variant as text, and computes the reconnect back-off.
 */
#include <algorithm>

#include "runtime.h"

namespace computer::runtime {

std::string RuntimeError::display() const {
  struct Display {
    std::string operator()(const SysError& error) const { return error.message(); }
    std::string operator()(const http_client::RequestError& error) const { return error.display(); }
    std::string operator()(const tools::ToolError& error) const { return error.message; }
  };
  return std::visit(Display{}, value_);
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempts) {
  constexpr std::chrono::milliseconds kBase{500};
  constexpr std::chrono::milliseconds kLongest{30'000};
  // 500 ms doubled per attempt with the shift capped at 6: 0 gives 500 ms, 5 gives 16 s, and 6 or
  // more reach 32 s, which is cut to 30 s.
  return std::min(kBase * (std::int64_t{1} << std::min<std::uint32_t>(attempts, 6)), kLongest);
}

}  // namespace computer::runtime
