#include "auth/sessions.hpp"

#include "auth/passwords.hpp"
#include "base/ascii.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tally::api {

namespace {

constexpr std::size_t kTokenBytes = 32;

std::string_view trim(std::string_view text) noexcept {
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Adds the values of the cookie `name` among the pairs of one Cookie header.
void collectValues(std::string_view header, std::string_view name, std::vector<std::string_view>& values) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    const std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || trim(pair.substr(0, equals)) != name) continue;
    std::string_view value = trim(pair.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    values.push_back(value);
  }
}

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

std::string Sessions::start(SessionUser user) {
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
  entries_.insert_or_assign(key, Entry{std::move(user), now, now});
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
  return it->second.user;
}

void Sessions::end(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  if (!key) return;
  const std::lock_guard lock(mutex_);
  entries_.erase(*key);
}

std::size_t Sessions::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string setCookie(const Cookie& cookie, CookiePolicy policy) {
  std::string out = std::string(cookie.name) + "=" + std::string(cookie.value);
  if (cookie.maxAge) out += "; Max-Age=" + std::to_string(cookie.maxAge->count());
  out += "; HttpOnly; SameSite=Strict; Path=" + std::string(cookie.path);
  if (policy.secure) out += "; Secure";
  return out;
}

std::string sessionCookie(std::string_view token, CookiePolicy policy) {
  return setCookie({kSessionCookie, token, "/", std::nullopt}, policy);
}

std::string clearedSessionCookie(CookiePolicy policy) {
  return setCookie({kSessionCookie, "", "/", std::chrono::seconds(0)}, policy);
}

std::vector<std::string_view> cookieValues(const web::Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const web::Header& h : request.headers) {
    if (web::equalsIgnoringCase(h.name, "cookie")) collectValues(h.value, name, values);
  }
  return values;
}

std::vector<std::string_view> sessionTokens(const web::Request& request) {
  return cookieValues(request, kSessionCookie);
}

bool madeByAnotherOrigin(const web::Request& request) {
  for (const web::Header& h : request.headers) {
    if (web::equalsIgnoringCase(h.name, "sec-fetch-site")) {
      const std::string_view site = trim(h.value);
      return !web::equalsIgnoringCase(site, "same-origin") && !web::equalsIgnoringCase(site, "none");
    }
  }
  return false;
}

bool refuseAnotherOrigin(web::Context& c) {
  if (!madeByAnotherOrigin(c.request)) return false;
  answerWithoutBody(c, 403);
  return true;
}

std::optional<SessionUser> currentUser(const web::Request& request, Sessions& sessions) {
  if (madeByAnotherOrigin(request)) return std::nullopt;
  for (std::string_view token : sessionTokens(request)) {
    if (auto user = sessions.use(token)) return user;
  }
  return std::nullopt;
}

std::optional<SessionUser> requireUser(web::Context& c, Sessions& sessions) {
  auto user = currentUser(c.request, sessions);
  if (!user) answerWithoutBody(c, 401);
  return user;
}

void answerWithoutBody(web::Context& c, int status) {
  c.status(status);
  c.writeHeaderNow();
}

}  // namespace tally::api
