#pragma once

#include "http/client_address.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tally::api {

// Who may read GET /metrics (TALLY_METRICS): nobody (off, the default), or
// the clients whose address is in a list of addresses and CIDR ranges, where
// "loopback" stands for 127.0.0.0/8 and ::1. The address checked is the
// request's client address: the connection's own, or the one a trusted proxy
// forwards (TALLY_TRUSTED_PROXIES), so that a proxy on this machine does not
// let the world in.
class MetricsAccess {
 public:
  // "", "off", "0", "false" or "no": off. Otherwise a comma-separated list
  // ("loopback", "loopback, 10.0.0.0/8"). Throws std::invalid_argument
  // naming the entry that is neither.
  static MetricsAccess parse(std::string_view setting);

  bool enabled() const noexcept { return scrapers_.has_value(); }
  bool allows(std::string_view clientAddress) const;

 private:
  std::optional<http::TrustedProxies> scrapers_;
};

struct ApiSettings {
  std::chrono::minutes sessionIdle{30};               // TALLY_SESSION_IDLE_MINUTES
  std::chrono::hours sessionLifetime{8};              // TALLY_SESSION_HOURS
  std::size_t passwordVerifications = 4;              // TALLY_PASSWORD_VERIFICATIONS
  bool cookieSecure = false;                          // TALLY_COOKIE_SECURE
  MetricsAccess metrics;                              // TALLY_METRICS
  std::size_t historyStreams = 4;                     // TALLY_HISTORY_STREAMS
  std::size_t readCacheBytes = std::size_t{8} << 20;  // TALLY_READ_CACHE_BYTES; 0: no read replies kept
};

// Reads the API's TALLY_* variables (see the README for each and its
// default). Throws base::SettingError naming the variable that cannot be used.
ApiSettings readApiSettings();

}  // namespace tally::api
