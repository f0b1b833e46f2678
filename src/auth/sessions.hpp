#pragma once

#include "base/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::api {

// The role whose sessions may record completions for any user.
inline constexpr std::string_view kAdminRole = "admin";

// Who a session belongs to, as the users row said at login.
struct SessionUser {
  std::int64_t UID = 0;
  std::string Name;
  std::string Role;
};

// A live session as its owner may see it, to recognise and end it.
struct SessionView {
  std::string id;      // a short public handle: never the token, nor its digest's whole text
  std::string device;  // a short label of the browser that signed in
  std::chrono::system_clock::time_point started, lastUse;
  bool current = false;  // set by the route: whether the request came with it
};

// The public handle of the session that `token` names, as SessionView::id
// gives it; empty for a malformed token.
std::string sessionPublicId(std::string_view token);

struct SessionLimits {
  std::chrono::minutes idle{30};          // a session unused this long has ended
  std::chrono::minutes lifetime{8 * 60};  // a session this old has ended, however busy
  std::size_t perUser = 16;               // a user's oldest sessions give way beyond this many
};

// The live sessions, in memory. A session is known by its token, 32 random
// bytes that only the client holds: the table keeps a digest of each token,
// so what it holds cannot be sent back as a cookie. A session ends when it
// has been idle or has lived for its limit, when it is ended, or when its
// user starts too many others; an ended session is forgotten when it is next
// met, and all of them whenever a session starts, so the table holds no more
// than the live sessions of the last logins. Thread-safe.
class Sessions {
 public:
  explicit Sessions(SessionLimits limits = {}, Clock now = steadyNow);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Starts a session for `user` and gives its token as 64 hexadecimal
  // digits. The token is the only way to the session: it is not kept.
  // `device` is a short label for the owner's list of sessions.
  std::string start(SessionUser user, std::string device = {});

  // The user of the live session that `token` names, which counts as a use
  // of it; nothing for an unknown, malformed or ended token.
  std::optional<SessionUser> use(std::string_view token);

  // Ends the session that `token` names, if there is one.
  void end(std::string_view token);

  // Ends every session of `uid` at once; how many there were.
  std::size_t endAllOf(std::int64_t uid);

  // The live sessions of `uid`, newest first (`current` left false).
  std::vector<SessionView> of(std::int64_t uid) const;

  // Ends the session whose public id is `id` when it is `uid`'s; whether it did.
  bool endOne(std::int64_t uid, std::string_view id);

  // How many sessions the table holds, ended ones not yet forgotten included;
  // for the tests of the table's bound.
  std::size_t size() const;

 private:
  using Key = std::array<unsigned char, 32>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    SessionUser user;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastUsed;
    std::string device;
    std::chrono::system_clock::time_point wallStarted;
    std::chrono::system_clock::time_point wallLastUsed;
  };
  static std::string publicId(const Key& key);

 public:
  // See sessionPublicId.
  static std::string publicIdOf(std::string_view token);

 private:

  static std::optional<Key> keyOf(std::string_view token);
  bool ended(const Entry& entry, std::chrono::steady_clock::time_point now) const noexcept;
  // Forgets the ended sessions, and the oldest of `uid`'s beyond the limit
  // less one, making room for a new one. The mutex is held.
  void sweep(std::chrono::steady_clock::time_point now, std::int64_t uid);

  SessionLimits limits_;
  Clock now_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace tally::api
