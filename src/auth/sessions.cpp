#include "auth/sessions.hpp"

#include "auth/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tally::api {

namespace {

constexpr std::size_t kTokenBytes = 32;
// Bytes of the digest shown as a session's public id: enough to tell a
// user's sessions apart, far too few to stand for the session.
constexpr std::size_t kPublicIdBytes = 6;

}  // namespace

std::size_t Sessions::KeyHash::operator()(const Key& key) const noexcept {
  // The key is a digest already: any part of it is as good as a hash.
  std::size_t value = 0;
  std::memcpy(&value, key.data(), sizeof value);
  return value;
}

Sessions::Sessions(SessionLimits limits, Clock now) : limits_(limits), now_(std::move(now)) { initSodium(); }

std::optional<Sessions::Key> Sessions::keyOf(std::string_view token) {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (token.size() != 2 * kTokenBytes ||
      sodium_hex2bin(bytes.data(), bytes.size(), token.data(), token.size(), nullptr, &length, &end) != 0 ||
      length != kTokenBytes || end != token.data() + token.size()) {
    return std::nullopt;
  }
  Key key{};
  crypto_generichash(key.data(), key.size(), bytes.data(), bytes.size(), nullptr, 0);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

bool Sessions::ended(const Entry& entry, std::chrono::steady_clock::time_point now) const noexcept {
  return now - entry.lastUsed >= limits_.idle || now - entry.started >= limits_.lifetime;
}

std::string Sessions::publicId(const Key& key) {
  std::string id(2 * kPublicIdBytes + 1, '\0');
  sodium_bin2hex(id.data(), id.size(), key.data(), kPublicIdBytes);
  id.pop_back();
  return id;
}

std::string sessionPublicId(std::string_view token) { return Sessions::publicIdOf(token); }

std::string Sessions::publicIdOf(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  return key ? publicId(*key) : std::string();
}

std::string Sessions::start(SessionUser user, std::string device) {
  std::array<unsigned char, kTokenBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token(2 * kTokenBytes + 1, '\0');
  sodium_bin2hex(token.data(), token.size(), bytes.data(), bytes.size());
  token.pop_back();
  sodium_memzero(bytes.data(), bytes.size());
  const Key key = *keyOf(token);

  const auto now = now_();
  const std::lock_guard lock(mutex_);
  sweep(now, user.UID);
  const auto wall = std::chrono::system_clock::now();
  entries_.insert_or_assign(key, Entry{std::move(user), now, now, std::move(device), wall, wall});
  return token;
}

void Sessions::sweep(std::chrono::steady_clock::time_point now, std::int64_t uid) {
  std::vector<decltype(entries_)::iterator> mine;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ended(it->second, now)) {
      it = entries_.erase(it);
      continue;
    }
    if (it->second.user.UID == uid) mine.push_back(it);
    ++it;
  }
  if (limits_.perUser == 0 || mine.size() < limits_.perUser) return;
  std::sort(mine.begin(), mine.end(), [](auto a, auto b) { return a->second.lastUsed < b->second.lastUsed; });
  const std::size_t surplus = mine.size() - limits_.perUser + 1;
  for (std::size_t i = 0; i < surplus; ++i) entries_.erase(mine[i]);
}

std::optional<SessionUser> Sessions::use(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  if (!key) return std::nullopt;
  const auto now = now_();
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(*key);
  if (it == entries_.end()) return std::nullopt;
  if (ended(it->second, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  it->second.wallLastUsed = std::chrono::system_clock::now();
  return it->second.user;
}

void Sessions::end(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  if (!key) return;
  const std::lock_guard lock(mutex_);
  entries_.erase(*key);
}

std::size_t Sessions::endAllOf(std::int64_t uid) {
  const std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [uid](const auto& entry) { return entry.second.user.UID == uid; });
}

std::vector<SessionView> Sessions::of(std::int64_t uid) const {
  const auto now = now_();
  std::vector<SessionView> views;
  const std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (entry.user.UID != uid || ended(entry, now)) continue;
    views.push_back({publicId(key), entry.device, entry.wallStarted, entry.wallLastUsed, false});
  }
  std::sort(views.begin(), views.end(), [](const SessionView& a, const SessionView& b) {
    return a.started != b.started ? a.started > b.started : a.id < b.id;
  });
  return views;
}

bool Sessions::endOne(std::int64_t uid, std::string_view id) {
  const std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.user.UID == uid && publicId(it->first) == id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t Sessions::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tally::api
