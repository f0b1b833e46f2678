#pragma once

#include "api/settings.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::api {

struct LimiterOptions {
  std::size_t failures = 10;             // failed logins a name may have within the window
  std::chrono::seconds window{15 * 60};  // how long a failure counts
  std::size_t names = 100'000;           // names followed at most; beyond, the stalest give way
};

// Counts failed logins by name, so that a password cannot be guessed at the
// speed of the server. A name with `failures` failures within the last
// `window` is held off until the oldest of them leaves the window. Names are
// counted without regard to ASCII letter case, and are kept only as digests,
// so a long name costs no more memory than a short one. Thread-safe.
class LoginLimiter {
 public:
  explicit LoginLimiter(LimiterOptions options = {}, Clock now = steadyNow);
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Admits one login attempt for `name` and counts it as a failure, until
  // succeeded() says otherwise: counting first keeps attempts that run at
  // the same time from slipping past the limit together. While the name is
  // held off, counts nothing and gives how long it still is, in whole
  // seconds rounded up; zero means the attempt is admitted.
  std::chrono::seconds attempt(std::string_view name);

  // A login that succeeded forgets the name's failures.
  void succeeded(std::string_view name);

  // How many names are followed, for tests of the memory bound.
  std::size_t size() const;

 private:
  using Key = std::array<unsigned char, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  // The failures that still count, oldest first; never more than `failures`.
  using Failures = std::vector<std::chrono::steady_clock::time_point>;

  static Key keyOf(std::string_view name);
  void forgetOld(Failures& failures, std::chrono::steady_clock::time_point now) const;
  // Forgets the names without a failure in the window, and when that is not
  // enough, the one whose last failure is oldest. The mutex is held.
  void makeRoom(std::chrono::steady_clock::time_point now);

  LimiterOptions options_;
  Clock now_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Failures, KeyHash> names_;
  std::chrono::steady_clock::time_point lastPrune_{};
};

}  // namespace tally::api
