// The wire spellings of the protocol's enumerations, indexed by value.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace computer::protocol::names {

// Each array position is the numeric value of its enumeration, so reordering entries changes what
// every value writes and parses as.
inline constexpr std::array<std::string_view, 4> kCommandState = {
    "running", "stop_requested", "terminal", "unknown"};

inline constexpr std::array<std::string_view, 7> kTerminationReason = {
    "user_requested", "owner_idle", "idle_reclaim", "budget_exhausted",
    "output_quota",   "shutdown",   "fault"};

inline constexpr std::array<std::string_view, 4> kStopStatus = {
    "pending", "unknown", "stopped", "already_finished"};

inline constexpr std::array<std::string_view, 4> kTransferStatus = {
    "pending", "unknown", "transferred", "already_transferred"};

template <typename Enum>
std::string_view of(std::span<const std::string_view> names, Enum value) {
  // The value must be below names.size(); for example, of(kStopStatus, 2) gives "stopped".
  return names[static_cast<std::size_t>(value)];
}

// The value whose spelling is exactly `text`.
template <typename Enum>
std::optional<Enum> parse(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first exact match wins and the comparison is case-sensitive, so "Running" gives nullopt
    // for kCommandState.
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace computer::protocol::names
