// The one environment report after an enrolment (device login or
// activation): best effort, bounded in time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "config.h"

namespace tavik_link {

inline constexpr std::chrono::seconds kEnvironmentReportLimit{2};

// Posts the environment report for the new identity under
// kEnvironmentReportLimit. Success, failure and time-out are all ignored:
// the enrolment has succeeded whatever happens here.
boost::asio::awaitable<void> report_environment_once(computer::config::ComputerConfig config);

}  // namespace tavik_link
