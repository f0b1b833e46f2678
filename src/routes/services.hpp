// What the handlers of the route table share: the service's long-lived parts,
// built once by the program (or by a test harness) and handed to addApiRoutes.
//
// Ownership: nothing here is owned. Every reference must outlive the router
// the routes are added to, since the handlers keep them.

#pragma once

#include "api/account/login.hpp"
#include "api/common/settings.hpp"
#include "api/ops/health.hpp"
#include "auth/cookies.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "base/clock.hpp"
#include "metrics/registry.hpp"
#include "store/database.hpp"
#include "web/files/templates.hpp"
#include "web/read_cache.hpp"
#include "web/turns.hpp"

#include <memory>
#include <string>

namespace tally::routes {

// The lanes the route table names; the server must be given lanes of these
// names (ServerOptions::lanes) before it serves.
// The threads of the password checks, apart from the shared workers.
inline constexpr const char* kLoginLane = "login";
// The health check's thread, so that busy workers never make it fail, and a
// flood of checks never takes the workers.
inline constexpr const char* kHealthLane = "health";

struct Services {
  store::Database& db;
  auth::Sessions& sessions;
  auth::LoginLimiter& limiter;
  auth::PasswordVerifier& passwords;
  auth::LoginDevices& devices;
  auth::CookiePolicy cookies;
  api::HealthCheck& health;
  const api::MetricsAccess& metricsAccess;
  const metrics::Registry& registry;
  // Whole-history replies in flight; the others wait their turn.
  web::Turns& historyStreams;
  // How hard a password set through the API (a new person, a reset, a change,
  // a sign-in link) is hashed.
  auth::PasswordCost newPasswords = auth::interactiveCost();
  // The calendar clock that claims and redemptions take their times from
  // (copied into their handlers); tests pass their own to move time on.
  base::WallClock now = base::systemNow;
  // The replies of the read routes kept for answering again (see
  // routes/cached_reads.hpp); null: none kept, and no entity tags.
  web::ReadCache* readCache = nullptr;
};

// What the routes that check or set a password take of `services`.
inline api::Auth authOf(const Services& services) {
  return api::Auth{.sessions = services.sessions,
                   .limiter = services.limiter,
                   .passwords = services.passwords,
                   .devices = services.devices,
                   .cookies = services.cookies};
}

// The page and the files below /scripts/.
struct PageFiles {
  std::shared_ptr<const web::TemplateSet> templates;
  std::string templatePattern;  // read again per request in debug mode
  std::string scriptsDir;
};

}  // namespace tally::routes
