/*
 * Limits password attempts by keeping, for each key, the times of its recent failures. A login
 * goes to the table of names or of devices, a password change to that of accounts, and all three
 * share one mutex and one set of options. An attempt is written down as a failure when it is
 * admitted, and a later success erases the key's whole record. The caller must therefore report
 * success with the same name and device it passed to the attempt.
 */
#include "auth/login_limiter.hpp"

#include "auth/passwords.hpp"
#include "base/names.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tally::auth {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

std::array<unsigned char, 16> digestOf(std::string_view text) {
  std::array<unsigned char, 16> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  return out;
}

}  // namespace

std::size_t LoginLimiter::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t value = 0;
  // The leading bytes are enough: a digest is evenly spread, and an account key begins with its
  // uid.
  std::memcpy(&value, key.data(), sizeof value);
  return value;
}

LoginLimiter::LoginLimiter(LimiterOptions options, base::Clock now)
    : options_(options),
      now_(std::move(now)),
      names_(options.names),
      devices_(options.devices),
      accounts_(options.names) {
  // Counts::attempt relies on this: with a limit of 0 it would read the front of an empty list.
  if (options_.failures == 0) throw std::invalid_argument("at least one failed login must be allowed");
  initSodium();
}

LoginLimiter::Key LoginLimiter::nameKey(std::string_view name) { return digestOf(base::nameKey(name)); }

LoginLimiter::Key LoginLimiter::deviceKey(std::string_view device) { return digestOf(device); }

std::chrono::seconds LoginLimiter::attempt(std::string_view name, std::string_view device) {
  // The digest and the clock are taken before the lock, which keeps the time under the mutex
  // short.
  const Key key = device.empty() ? nameKey(name) : deviceKey(device);
  const auto now = now_();
  const base::MutexLock lock(mutex_);
  return (device.empty() ? names_ : devices_).attempt(key, now, options_);
}

void LoginLimiter::succeeded(std::string_view name, std::string_view device) {
  const Key key = device.empty() ? nameKey(name) : deviceKey(device);
  const base::MutexLock lock(mutex_);
  (device.empty() ? names_ : devices_).forget(key);
}

LoginLimiter::Key LoginLimiter::accountKey(std::int64_t uid) {
  // The bytes after the uid must be zero, so that the same uid makes the same key each time.
  Key key{};
  std::memcpy(key.data(), &uid, sizeof uid);
  return key;
}

std::chrono::seconds LoginLimiter::attemptAccount(std::int64_t uid) {
  const auto now = now_();
  const base::MutexLock lock(mutex_);
  return accounts_.attempt(accountKey(uid), now, options_);
}

void LoginLimiter::accountSucceeded(std::int64_t uid) {
  const base::MutexLock lock(mutex_);
  accounts_.forget(accountKey(uid));
}

std::size_t LoginLimiter::sizeForTesting() const {
  const base::MutexLock lock(mutex_);
  return names_.size() + devices_.size() + accounts_.size();
}

std::chrono::seconds LoginLimiter::Counts::attempt(const Key& key, TimePoint now,
                                                   const LimiterOptions& options) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // Room is made before the key goes in: makeRoom erases keys without failures, which is what
    // the new one is at first.
    makeRoom(now, options.window);
    it = keys_.emplace(key, Failures{}).first;
  }
  Failures& failures = it->second;
  const auto counts = [&](TimePoint at) { return now - at < options.window; };
  // The times are oldest first, so the expired ones form a prefix. A failure exactly one window
  // old no longer counts.
  failures.erase(failures.begin(), std::find_if(failures.begin(), failures.end(), counts));
  if (failures.size() >= options.failures) {
    // With a window of 900 seconds, an oldest failure at 100 and now at 400.5, 599.5 seconds
    // remain and 600 is given. The front still counts, so the result is above zero and cannot be
    // taken for an admission.
    return std::chrono::ceil<std::chrono::seconds>(failures.front() + options.window - now);
  }
  failures.push_back(now);
  return std::chrono::seconds(0);
}

void LoginLimiter::Counts::makeRoom(TimePoint now, std::chrono::seconds window) {
  // A pass over every key, at most once a minute or when the table is full.
  if (keys_.size() < limit_ && now - lastPrune_ < std::chrono::minutes(1)) return;
  lastPrune_ = now;
  std::erase_if(
      keys_, [&](const auto& entry) { return entry.second.empty() || now - entry.second.back() >= window; });
  if (keys_.size() < limit_ || keys_.empty()) return;
  const auto stalest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
    // Calling back() is valid because the pass above has removed the keys with empty lists.
    return a.second.back() < b.second.back();
  });
  keys_.erase(stalest);
}

}  // namespace tally::auth
