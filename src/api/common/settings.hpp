#pragma once

#include "api/ops/metrics_route.hpp"

#include <chrono>
#include <cstddef>

namespace tally::api {

struct ApiSettings {
  std::chrono::minutes sessionIdle{30};   // TALLY_SESSION_IDLE_MINUTES
  std::chrono::hours sessionLifetime{8};  // TALLY_SESSION_HOURS
  std::size_t passwordVerifications = 4;  // TALLY_PASSWORD_VERIFICATIONS
  bool cookieSecure = false;              // TALLY_COOKIE_SECURE
  MetricsAccess metrics;                  // TALLY_METRICS
  std::size_t historyStreams = 4;         // TALLY_HISTORY_STREAMS
};

// Reads the API's TALLY_* variables (see the README for each and its
// default). Throws base::SettingError naming the variable that cannot be used.
ApiSettings readApiSettings();

}  // namespace tally::api
