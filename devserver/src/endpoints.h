// The names under which the server records requests and applies faults.
#pragma once

#include <array>
#include <string_view>

namespace devserver::endpoints {

// These names, not the paths, identify requests in the records and in the fault switches; the
// dispatcher maps each routed path to one of them.
inline constexpr std::string_view kLoginStart = "login.start";
inline constexpr std::string_view kLoginPoll = "login.poll";
inline constexpr std::string_view kLoginCancel = "login.cancel";
inline constexpr std::string_view kActivate = "activate";
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kSettlements = "settlements";
inline constexpr std::string_view kManagementResult = "management-result";
inline constexpr std::string_view kCommandEvents = "command-events";
inline constexpr std::string_view kCommandRecovery = "command-recovery";
inline constexpr std::string_view kEnvironment = "environment";
inline constexpr std::string_view kPrepareBlob = "prepare-blob";
inline constexpr std::string_view kBlobUpload = "blob-upload";

// The array lists all twelve names. known searches it in order, so known("events") is true but
// known("/v1/computer/events") is false.
inline constexpr std::array kAll = {kLoginStart,     kLoginPoll,     kLoginCancel,       kActivate,
                                    kEvents,         kSettlements,   kManagementResult, kCommandEvents,
                                    kCommandRecovery, kEnvironment,  kPrepareBlob,      kBlobUpload};

inline bool known(std::string_view name) {
  for (auto endpoint : kAll) {
    if (endpoint == name) return true;
  }
  return false;
}

}  // namespace devserver::endpoints
