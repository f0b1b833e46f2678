#pragma once

#include "base/accounts.hpp"
#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "store/schema_versions.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::store {
class Database;
}  // namespace tally::store

namespace tally::auth {

// The role whose sessions may record completions for any user.
inline constexpr std::string_view kAdminRole = base::kAdminRole;

// Who a session belongs to: in memory, as the users row said at login; in the
// database, as the users row says at each use.
struct SessionUser {
  std::int64_t uid = 0;
  std::string name;
  std::string role;
};

struct SessionLimits {
  std::chrono::minutes idle{30};          // a session unused this long has ended
  std::chrono::minutes lifetime{8 * 60};  // a session this old has ended, however busy
  std::size_t perUser = 16;               // a user's least recently used sessions give way beyond this many
};

// A live session as its user may see it. `id` is a short public handle,
// neither the token nor its digest; `current` is for the route to set.
struct SessionView {
  std::string id;
  std::string device;
  std::chrono::system_clock::time_point started, lastUse;
  bool current = false;
};

// The live sessions. A session is known by its token, 32 random bytes that
// only the client holds: what is kept is a digest of each token, so nothing
// kept can be sent back as a cookie. A session ends when it has been idle or
// has lived for its limit, when it is ended, or when its user starts too many
// others.
//
// Where they are kept: with a database whose file is at store::kSessionsVersion or
// later, in its `sessions` table, so that a restart keeps everyone signed in
// and another process (tally-admin) can end them; below that, and without a
// database, in memory only. The version is looked at for each
// operation, so a file migrated while the service runs moves new sign-ins to
// the table; sessions started in memory before that live on there until they
// end.
//
// Costs in the database: a use reads the session's row (one lookup by its
// key, with its user's row) unless this process read it less than
// kRowTrustedFor ago, so that a row deleted or a user changed by another
// process is seen within that time; it writes the last use at most once per
// kLastUseEvery per session.
// Idle time after a restart therefore counts from a last use that may be that
// much older than the real one. A row that cannot be read (the file locked
// past the busy timeout, unreadable) leaves a session known to this process
// live, with one line on standard error; an unknown one is refused.
//
// On a thread that must not wait (base::NoWaiting), every operation may
// throw base::WouldWait having changed nothing but the noted time of a use.
// Thread-safe; the database must outlive the table.
class Sessions {
 public:
  // How often a session's last use is written at most.
  static constexpr std::chrono::minutes kLastUseEvery{1};
  // How long a session's row, once read, answers for it without another
  // look. Reading it at every request cost a third of the writes' rate, as
  // each write waited for a read of its own first. Another process that
  // ends sessions or changes a user waits this long before it reports done
  // (tally-admin does), so the first request after its report sees the change.
  static constexpr std::chrono::milliseconds kRowTrustedFor{250};

  // Sessions in memory only.
  explicit Sessions(SessionLimits limits = {}, base::WallClock now = base::systemNow);
  // Sessions in `db`'s table when its file has one (see above).
  explicit Sessions(store::Database& db, SessionLimits limits = {}, base::WallClock now = base::systemNow);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Starts a session for `user`, signed in from `device` (a short label),
  // and gives its token as 64 hexadecimal digits. The token is the only way
  // to the session: it is not kept. Also forgets the ended sessions and the
  // user's least recently used beyond the bound. Throws store::Error when
  // the table cannot be written; no session is started then.
  std::string start(SessionUser user, std::string device = {});

  // The user of the live session that `token` names, which counts as a use
  // of it; nothing for an unknown, malformed or ended token.
  std::optional<SessionUser> use(std::string_view token);

  // For the check on a request's head, which must not wait: whether `token`
  // may name a live session. A session this process knows is live is
  // admitted without a look at the table (the handler's `use` looks); an
  // unknown token is looked up, and admitted when that would wait.
  bool mayBeLive(std::string_view token);

  // Ends the session that `token` names, if there is one. Throws
  // store::Error when the table cannot be written.
  void end(std::string_view token);

  // Ends every session of `uid` at once; gives how many there were.
  // Throws store::Error.
  std::size_t endAllOf(std::int64_t uid);

  // The live sessions of `uid`, newest first. Throws store::Error.
  std::vector<SessionView> of(std::int64_t uid) const;

  // Ends the session with public handle `id` if it is one of `uid`'s; false
  // when there is none such. Throws store::Error.
  bool endOne(std::int64_t uid, std::string_view id);

  // Makes the next use of each of `uid`'s sessions read its row again: for
  // a change to the user's row made by this process.
  void recheckOf(std::int64_t uid);

  // How many sessions this process holds in memory (the cache included),
  // ended ones not yet forgotten among them: the gauge of sessions held.
  std::size_t size() const;

  // The public handle of the session that `token` names, or empty for a
  // malformed token; for a route to mark the caller's own in `of`.
  static std::string handleOf(std::string_view token);

 private:
  using Key = std::array<unsigned char, 32>;
  using TimePoint = std::chrono::system_clock::time_point;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  // A session this process knows. For one in the table, the row decides
  // whether it lives; the entry keeps its use time, which is newer than the
  // row's, when that was last written, and when the row was last read (taken
  // before the read began, so that a read which began before another
  // process's change is never trusted past kRowTrustedFor after it).
  struct Entry {
    SessionUser user;
    std::string device;
    TimePoint started;
    TimePoint lastUsed;
    TimePoint lastWritten;
    bool stored = false;
    std::optional<TimePoint> checked;
  };
  // A session's row in the table, with its user.
  struct Stored {
    SessionUser user;
    std::string device;
    TimePoint started;
    TimePoint lastUsed;
  };

  static std::optional<Key> keyOf(std::string_view token);
  static std::string hexOf(const Key& key);
  static std::string handleOfKey(const Key& key);
  bool ended(TimePoint started, TimePoint lastUsed, TimePoint now) const noexcept;
  // Whether a stored entry may answer for its session at `now` without its row.
  bool trusted(const Entry& entry, TimePoint now) const noexcept;
  // Whether the table is there to use. Throws store::Error when the file's
  // version cannot be read.
  bool persistent() const;
  // Forgets the ended sessions in memory, and the least recently used of
  // `uid`'s in memory beyond the limit less one. The mutex is held.
  void sweep(TimePoint now, std::int64_t uid) TALLY_REQUIRES(mutex_);

  // `seen` is changes_ as it was before the row was read.
  std::optional<SessionUser> useStored(const Key& key, std::optional<Entry> known, TimePoint now,
                                       std::uint64_t seen);
  // After the row of `key` is deleted: a use that read it before is not
  // trusted after (see changes_).
  void recheckKey(const Key& key);
  std::optional<Stored> readRow(const std::string& digest) const;
  void startStored(const Key& key, const Entry& entry);
  void noteStoreFailure(const char* what, const std::exception& e) const;
  void noteStoreWorks() const;

  SessionLimits limits_;
  base::WallClock now_;
  store::Database* db_ = nullptr;
  mutable base::Mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_ TALLY_GUARDED_BY(mutex_);
  // Endings and rechecks so far. An ending forgets the entries, deletes the
  // rows, then rechecks what a use may have put back from a row read in
  // between; a use whose read overlapped any of it answers from that row
  // once but does not trust it after.
  std::uint64_t changes_ TALLY_GUARDED_BY(mutex_) = 0;
  mutable std::atomic<bool> storeFailing_{false};
};

}  // namespace tally::auth
