/*
 * Holds off a login name once it has too many recent failed attempts. attempt() writes each
 * admitted try down as a failure before its outcome is known, and succeeded() drops the name's
 * entry, so the table holds failures and logins still under way. One mutex guards the table and
 * the time of the last prune; keys are computed before it is taken.
 */
#include "api/login_limiter.hpp"

#include "api/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tally::api {

std::size_t LoginLimiter::KeyHash::operator()(const Key& key) const noexcept {
  // The leading bytes of a digest are already evenly spread, so they serve as the hash.
  std::size_t value = 0;
  std::memcpy(&value, key.data(), sizeof value);
  return value;
}

LoginLimiter::LoginLimiter(LimiterOptions options, Clock now) : options_(options), now_(std::move(now)) {
  // With a limit of 0, attempt() would read failures.front() from an empty list.
  if (options_.failures == 0) throw std::invalid_argument("at least one failed login must be allowed");
  initSodium();
}

LoginLimiter::Key LoginLimiter::keyOf(std::string_view name) {
  std::string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  Key key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(folded.data()),
                     folded.size(), nullptr, 0);
  return key;
}

void LoginLimiter::forgetOld(Failures& failures, std::chrono::steady_clock::time_point now) const {
  const auto counts = [&](auto at) { return now - at < options_.window; };
  failures.erase(failures.begin(), std::find_if(failures.begin(), failures.end(), counts));
}

std::chrono::seconds LoginLimiter::attempt(std::string_view name) {
  const Key key = keyOf(name);
  const auto now = now_();
  const std::lock_guard lock(mutex_);
  auto it = names_.find(key);
  if (it == names_.end()) {
    makeRoom(now);
    it = names_.emplace(key, Failures{}).first;
  }
  Failures& failures = it->second;
  forgetOld(failures, now);
  if (failures.size() >= options_.failures) {
    // With a window of 900 s, the oldest failure at 100 s and now at 400.2 s, 599.8 s remain and
    // 600 is returned. forgetOld() kept only failures inside the window, so the result is at least
    // 1 and cannot be taken for an admission.
    return std::chrono::ceil<std::chrono::seconds>(failures.front() + options_.window - now);
  }
  failures.push_back(now);
  return std::chrono::seconds(0);
}

void LoginLimiter::succeeded(std::string_view name) {
  const Key key = keyOf(name);
  const std::lock_guard lock(mutex_);
  names_.erase(key);
}

std::size_t LoginLimiter::size() const {
  const std::lock_guard lock(mutex_);
  return names_.size();
}

void LoginLimiter::makeRoom(std::chrono::steady_clock::time_point now) {
  // A pass over every name, at most once a minute or when the table is full.
  if (names_.size() < options_.names && now - lastPrune_ < std::chrono::minutes(1)) return;
  lastPrune_ = now;
  std::erase_if(names_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= options_.window;
  });
  // Removing one name leaves room for the caller's insert. The pass above dropped empty lists, so
  // back() is valid below.
  if (names_.size() < options_.names || names_.empty()) return;
  const auto stalest = std::min_element(names_.begin(), names_.end(), [](const auto& a, const auto& b) {
    return a.second.back() < b.second.back();
  });
  names_.erase(stalest);
}

}  // namespace tally::api
