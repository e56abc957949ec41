/*
 * Sends one environment report using a new identity's credential and waits at most
 * kEnvironmentReportLimit. If no client can be created, it simply ends.
 */
#include "environment_report.h"

#include "environment.h"
#include "http_client.h"
#include "sync/time_limit.h"

namespace tavik_link {

boost::asio::awaitable<void> report_environment_once(computer::config::ComputerConfig config) {
  auto client = computer::http_client::ComputerHttpClient::create(config.vorn_server_url, config.credential);
  if (!client) co_return;
  auto report = client->report_environment(computer::environment::report());
  auto limited = computer::sync::within(kEnvironmentReportLimit, std::move(report));
  auto reported = co_await std::move(limited);
  (void)reported;
}

}  // namespace tavik_link
