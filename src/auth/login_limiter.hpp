#pragma once

#include "base/clock.hpp"
#include "base/mutex.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::auth {

struct LimiterOptions {
  std::size_t failures = 10;             // failed logins a name (or a device) may have within the window
  std::chrono::seconds window{15 * 60};  // how long a failure counts
  std::size_t names = 100'000;           // names followed at most; beyond, the stalest give way
  std::size_t devices = 100'000;         // devices followed at most, the same way
};

// Counts failed logins, so that a password cannot be guessed at the speed of
// the server. Attempts are counted by name, except those of a browser that
// has signed in as that name before (a device, see LoginDevices), which are
// counted by device: strangers who spend a name's failures hold off other
// strangers, never the browsers of its owner, and each of those has a
// limit of its own. A name (or device) with `failures` failures within the
// last `window` is held off until the oldest of them leaves the window.
// Names are counted by base::nameKey, as a login finds them; names and devices
// are kept only as digests, so a long one costs no more memory than a short
// one. Thread-safe.
class LoginLimiter {
 public:
  explicit LoginLimiter(LimiterOptions options = {}, base::Clock now = base::steadyNow);
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Admits one login attempt for `name` and counts it as a failure, until
  // succeeded() says otherwise: counting first keeps attempts that run at
  // the same time from slipping past the limit together. While the name is
  // held off, counts nothing and gives how long it still is, in whole
  // seconds rounded up; zero means the attempt is admitted. With a
  // `device` (not empty: what LoginDevices recognised), the attempt is
  // judged and counted by the device alone, and the name's count neither
  // holds it off nor grows.
  std::chrono::seconds attempt(std::string_view name, std::string_view device = {}) TALLY_EXCLUDES(mutex_);

  // A login that succeeded forgets the failures it was counted among: the
  // device's when it came with one, else the name's.
  void succeeded(std::string_view name, std::string_view device = {}) TALLY_EXCLUDES(mutex_);

  // The same rule for the checks of a signed-in person's current password
  // (a password change), counted by their uid apart from the logins' names:
  // a stolen session cannot guess the password at the speed of the server,
  // and strangers' failed logins never hold off the owner's change.
  std::chrono::seconds attemptAccount(std::int64_t uid) TALLY_EXCLUDES(mutex_);
  void accountSucceeded(std::int64_t uid) TALLY_EXCLUDES(mutex_);

  // How many names, devices and accounts are followed, for tests of the memory bound.
  std::size_t sizeForTesting() const TALLY_EXCLUDES(mutex_);

 private:
  using Key = std::array<unsigned char, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  // The failures that still count, oldest first; never more than `failures`.
  using Failures = std::vector<std::chrono::steady_clock::time_point>;

  // The failures of one kind of key, names or devices, and the bound on how
  // many keys it follows. Not thread-safe: its owner's mutex is held.
  class Counts {
   public:
    explicit Counts(std::size_t limit) : limit_(limit) {}
    std::chrono::seconds attempt(const Key& key, std::chrono::steady_clock::time_point now,
                                 const LimiterOptions& options);
    void forget(const Key& key) { keys_.erase(key); }
    std::size_t size() const noexcept { return keys_.size(); }

   private:
    // Forgets the keys without a failure in the window, and when that is
    // not enough, the one whose last failure is oldest.
    void makeRoom(std::chrono::steady_clock::time_point now, std::chrono::seconds window);

    std::size_t limit_;
    std::unordered_map<Key, Failures, KeyHash> keys_;
    std::chrono::steady_clock::time_point lastPrune_{};
  };

  static Key nameKey(std::string_view name);
  static Key deviceKey(std::string_view device);
  static Key accountKey(std::int64_t uid);

  LimiterOptions options_;
  base::Clock now_;
  mutable base::Mutex mutex_;
  Counts names_ TALLY_GUARDED_BY(mutex_);
  Counts devices_ TALLY_GUARDED_BY(mutex_);
  Counts accounts_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace tally::auth
