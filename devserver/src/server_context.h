// Everything one running dev server keeps in memory. Used only on the
// server's io_context thread, so it needs no locks.
#pragma once

#include <chrono>
#include <string>

#include "broadcast.h"
#include "event_log.h"
#include "faults.h"
#include "identities.h"
#include "logins.h"
#include "reports.h"
#include "request_log.h"

namespace devserver {

struct ServerSettings {
  std::string base_url;                       // "http://127.0.0.1:<port>" (https with TLS)
  std::chrono::milliseconds keepalive{15000};  // between keep-alive comments on idle streams
  bool settlements_recorded = true;           // answer settlements with "recorded": true
};

struct ServerContext {
  explicit ServerContext(LoginSettings login_settings) : logins(login_settings) {}

  ServerSettings settings;
  Identities identities;
  Logins logins;
  EventLog events;
  RequestLog requests;
  Reports reports;
  BlobStore blobs;
  Faults faults;
  Broadcast changes;
};

}  // namespace devserver
