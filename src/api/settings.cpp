#include "api/settings.hpp"

#include "web/environment.hpp"

namespace tally::api {

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

ApiSettings readApiSettings() {
  ApiSettings s;
  s.sessionIdle = std::chrono::minutes(web::envInteger("TALLY_SESSION_IDLE_MINUTES", 30, 1, 7 * 24 * 60));
  s.sessionLifetime = std::chrono::hours(web::envInteger("TALLY_SESSION_HOURS", 8, 1, 31 * 24));
  s.passwordVerifications =
      static_cast<std::size_t>(web::envInteger("TALLY_PASSWORD_VERIFICATIONS", 4, 1, 64));
  return s;
}

}  // namespace tally::api
