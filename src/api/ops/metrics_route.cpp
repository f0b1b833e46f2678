#include "api/ops/metrics_route.hpp"

#include "base/ascii.hpp"
#include "metrics/exposition.hpp"
#include "web/empty_reply.hpp"
#include "web/fallback.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally::api {

MetricsAccess MetricsAccess::parse(std::string_view setting) {
  const std::string_view trimmed = base::trimWhitespace(setting);
  MetricsAccess access;
  for (const std::string_view off : {"", "off", "0", "false", "no"}) {
    if (base::equalsIgnoringCase(trimmed, off)) return access;
  }
  std::string list;
  for (std::size_t start = 0; start <= trimmed.size();) {
    const std::size_t comma = std::min(trimmed.find(',', start), trimmed.size());
    const std::string_view entry = base::trimWhitespace(trimmed.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) throw std::invalid_argument("an empty entry in the list");
    if (!list.empty()) list += ',';
    list += base::equalsIgnoringCase(entry, "loopback") ? "127.0.0.0/8,::1" : std::string(entry);
  }
  access.scrapers_ = http::TrustedProxies::parse(list);
  return access;
}

bool MetricsAccess::allows(std::string_view clientAddress) const {
  return scrapers_ && scrapers_->trusts(clientAddress);
}

void getMetrics(web::Context& c, const MetricsAccess& access, const metrics::Registry& registry) {
  if (!access.enabled()) {
    web::notFound(c);
    return;
  }
  if (!access.allows(c.request.clientAddress)) {
    web::answerWithoutBody(c, 403);
    return;
  }
  c.response.setHeader("Content-Type", std::string(metrics::kContentType));
  c.status(200);
  c.write(registry.render());
}

}  // namespace tally::api
