#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tally::api {

// The clock that session and login-failure times are measured by. Tests
// pass their own to move time on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steadyNow();

struct ApiSettings {
  std::chrono::minutes sessionIdle{30};   // TALLY_SESSION_IDLE_MINUTES
  std::chrono::hours sessionLifetime{8};  // TALLY_SESSION_HOURS
  std::size_t passwordVerifications = 4;  // TALLY_PASSWORD_VERIFICATIONS
};

// Reads the API's TALLY_* variables (see the README for each and its
// default). Throws web::SettingError naming the variable that cannot be used.
ApiSettings readApiSettings();

}  // namespace tally::api
