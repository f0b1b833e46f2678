#pragma once

#include "http/client_address.hpp"
#include "metrics/registry.hpp"
#include "web/context.hpp"

#include <optional>
#include <string>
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

// GET /metrics: the exposition of `registry`. Off: 404 as for a path without
// a route, so that a probe learns nothing; a client not allowed: 403 with no
// body. `registry` must outlive the handler.
void getMetrics(web::Context& c, const MetricsAccess& access, const metrics::Registry& registry);

}  // namespace tally::api
