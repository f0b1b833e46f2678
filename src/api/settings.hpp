#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tally::api {

// The clock that session and login-failure times are measured by. Tests
// pass their own to move time on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steadyNow();

// The calendar clock, for times that a browser keeps (a device cookie's
// expiry) and so must mean the same after the process's own clock restarts.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point systemNow();

struct ApiSettings {
  std::chrono::minutes sessionIdle{30};   // TALLY_SESSION_IDLE_MINUTES
  std::chrono::hours sessionLifetime{8};  // TALLY_SESSION_HOURS
  std::size_t passwordVerifications = 4;  // TALLY_PASSWORD_VERIFICATIONS
  bool cookieSecure = false;              // TALLY_COOKIE_SECURE
};

// Reads the API's TALLY_* variables (see the README for each and its
// default). Throws web::SettingError naming the variable that cannot be used.
ApiSettings readApiSettings();

}  // namespace tally::api
