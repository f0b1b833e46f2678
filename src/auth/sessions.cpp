/*
 * Keeps sessions under the digest of their token, in a map and, when the database has the table,
 * in a row as well. A use is answered from the map if the entry is memory-only or its row was read
 * moments ago; otherwise the row is read and the entry rebuilt from it. The mutex guards the map
 * and the change counter but is not held across database calls, so code that runs after such a
 * call looks its entry up again. Endings move the counter before and after deleting rows, which
 * tells an overlapping use that what it read may be out of date.
 */
#include "auth/sessions.hpp"
#include "store/schema_versions.hpp"

#include "auth/tokens.hpp"

#include "auth/passwords.hpp"
#include "base/waiting.hpp"
#include "store/database.hpp"
#include "store/error.hpp"
#include "store/query.hpp"
#include "store/write_transaction.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tally::auth {

namespace {

// Written as hexadecimal this gives 16 digits, the only length that endOne accepts.
constexpr std::size_t kHandleBytes = 8;

// Drops what is below a millisecond, so a time read back from the table can be slightly earlier
// than the one in memory.
std::int64_t millisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point timeOf(std::int64_t millis) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(millis)));
}

bool isNoRow(const store::Error& e) { return e.kind() == store::Error::Kind::noRow; }

}  // namespace

std::size_t Sessions::KeyHash::operator()(const Key& key) const noexcept {
  // The key is a digest already: any part of it is as good as a hash.
  std::size_t value = 0;
  std::memcpy(&value, key.data(), sizeof value);
  return value;
}

Sessions::Sessions(SessionLimits limits, base::WallClock now) : limits_(limits), now_(std::move(now)) {
  initSodium();
}

Sessions::Sessions(store::Database& db, SessionLimits limits, base::WallClock now)
    : Sessions(limits, std::move(now)) {
  db_ = &db;
}

std::optional<Sessions::Key> Sessions::keyOf(std::string_view token) {
  std::optional<TokenBytes> bytes = tokenBytes(token);
  if (!bytes) return std::nullopt;
  Key key{};
  crypto_generichash(key.data(), key.size(), bytes->data(), bytes->size(), nullptr, 0);
  // The raw bytes are as good as the cookie itself, so they are wiped once hashed; sodium_memzero
  // is not optimised away as a plain memset could be.
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

std::string Sessions::hexOf(const Key& key) { return hexText(key); }

// A digest of the digest, of another length (which BLAKE2b makes a wholly
// other value): it tells nothing of the key, and cannot be used as one.
std::string Sessions::handleOfKey(const Key& key) {
  std::array<unsigned char, kHandleBytes> bytes{};
  crypto_generichash(bytes.data(), bytes.size(), key.data(), key.size(), nullptr, 0);
  return hexText(bytes);
}

std::string Sessions::handleOf(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  return key ? handleOfKey(*key) : std::string();
}

bool Sessions::ended(TimePoint started, TimePoint lastUsed, TimePoint now) const noexcept {
  // Both limits include their end: with 30 minutes of idle time, a session last used at 10:00 is
  // live at 10:29 and ended at 10:30. The SQL conditions elsewhere mirror this, with <= for ended
  // rows and > for live ones.
  return now - lastUsed >= limits_.idle || now - started >= limits_.lifetime;
}

bool Sessions::trusted(const Entry& entry, TimePoint now) const noexcept {
  // A clock set back makes the reading look newer than it is: read again.
  return entry.checked && *entry.checked <= now && now - *entry.checked < kRowTrustedFor &&
         !ended(entry.started, entry.lastUsed, now);
}

bool Sessions::persistent() const {
  return db_ != nullptr && db_->schemaVersion() >= store::kSessionsVersion;
}

void Sessions::noteStoreFailure(const char* what, const std::exception& e) const {
  // The exchange gives the previous value, so the first failure of a run prints and later ones
  // stay silent until noteStoreWorks clears the flag.
  if (storeFailing_.exchange(true)) return;
  std::fputs(("tally: [WARNING] cannot " + std::string(what) + " the sessions table: " + e.what() +
              "; sessions this process knows stay signed in, others are refused, until it works again\n")
                 .c_str(),
             stderr);
}

void Sessions::noteStoreWorks() const {
  // The plain load keeps the usual successful read from writing to a shared flag; the exchange
  // then lets just one thread report the recovery.
  if (storeFailing_.load(std::memory_order_relaxed) && storeFailing_.exchange(false)) {
    std::fputs("tally: the sessions table works again\n", stderr);
  }
}

std::string Sessions::start(SessionUser user, std::string device) {
  std::string token = newToken();
  const Key key = *keyOf(token);

  const TimePoint now = now_();
  Entry entry{.user = std::move(user),
              .device = std::move(device),
              .started = now,
              .lastUsed = now,
              .lastWritten = now,
              .stored = false,
              .checked = std::nullopt};
  // A login is rare enough to look afresh for a migration made meanwhile.
  if (db_ != nullptr && (db_->schemaVersion() >= store::kSessionsVersion ||
                         db_->refreshSchemaVersion() >= store::kSessionsVersion)) {
    // The row is committed before the entry joins the map, so a throw here leaves no entry behind
    // that claims to have a row.
    startStored(key, entry);
    entry.stored = true;
    entry.checked = now;
  }
  const base::MutexLock lock(mutex_);
  // Must come before the insert, as it trims to one below the bound to leave room for the new
  // entry.
  sweep(now, entry.user.uid);
  entries_.insert_or_assign(key, std::move(entry));
  return token;
}

void Sessions::startStored(const Key& key, const Entry& entry) {
  const TimePoint now = entry.started;
  // The use times this process has not written yet, so that the bound gives
  // way by the real ones.
  std::vector<std::pair<std::string, std::int64_t>> unwritten;
  {
    const base::MutexLock lock(mutex_);
    for (const auto& [known, e] : entries_) {
      if (e.stored && e.user.uid == entry.user.uid && e.lastUsed > e.lastWritten) {
        unwritten.emplace_back(hexOf(known), millisOf(e.lastUsed));
      }
    }
  }
  store::WriteTransaction transaction(*db_);
  // Taking the larger value keeps a later use, written by another process, from being moved back.
  for (const auto& [digest, lastUse] : unwritten) {
    transaction.execute("UPDATE sessions SET last_use = max(last_use, ?) WHERE digest = ?",
                        {lastUse, digest});
  }
  // Clears ended rows of all users, not just this one, so that they neither pile up nor take
  // places under the bound below.
  transaction.execute("DELETE FROM sessions WHERE last_use <= ? OR started <= ?",
                      {millisOf(now - limits_.idle), millisOf(now - limits_.lifetime)});
  // Zero means no bound, and would also wrap around in the subtraction below. With perUser 16 and
  // 17 rows, the offset of 15 spares the 15 most recently used, LIMIT -1 takes all the rest, so 2
  // go and the insert brings the user to 16.
  if (limits_.perUser > 0) {
    transaction.execute(
        "DELETE FROM sessions WHERE digest IN (SELECT digest FROM sessions WHERE uid = ? "
        "ORDER BY last_use DESC LIMIT -1 OFFSET ?)",
        {entry.user.uid, static_cast<std::int64_t>(limits_.perUser - 1)});
  }
  transaction.execute(
      "INSERT INTO sessions (digest, handle, uid, started, last_use, device) VALUES (?, ?, ?, ?, ?, ?)",
      {hexOf(key), handleOfKey(key), entry.user.uid, millisOf(now), millisOf(now), entry.device});
  transaction.commit();
  const base::MutexLock lock(mutex_);
  for (auto& [known, e] : entries_) {
    if (e.stored && e.user.uid == entry.user.uid) e.lastWritten = std::max(e.lastWritten, e.lastUsed);
  }
}

void Sessions::sweep(TimePoint now, std::int64_t uid) {
  // These iterators stay valid while other elements are erased, because erasing from an
  // unordered_map invalidates only iterators to the erased element.
  std::vector<decltype(entries_)::iterator> mine;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ended(it->second.started, it->second.lastUsed, now)) {
      it = entries_.erase(it);
      continue;
    }
    // The table keeps the bound of the sessions in it.
    if (!it->second.stored && it->second.user.uid == uid) mine.push_back(it);
    ++it;
  }
  if (limits_.perUser == 0 || mine.size() < limits_.perUser) return;
  std::sort(mine.begin(), mine.end(), [](auto a, auto b) { return a->second.lastUsed < b->second.lastUsed; });
  // With perUser 16 and 18 sessions in memory, the 3 least recently used go and 15 stay, which
  // leaves one place for the session being started.
  const std::size_t surplus = mine.size() - limits_.perUser + 1;
  for (std::size_t i = 0; i < surplus; ++i) entries_.erase(mine[i]);
}

std::optional<SessionUser> Sessions::use(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  if (!key) return std::nullopt;
  const TimePoint now = now_();
  std::optional<Entry> known;
  std::uint64_t seen = 0;
  {
    const base::MutexLock lock(mutex_);
    // Taken under the same lock as the lookup and before any row is read, so an ending or recheck
    // from here on shows as a different count in useStored.
    seen = changes_;
    const auto it = entries_.find(*key);
    if (it != entries_.end()) {
      // A memory-only session has no row to ask, so it is decided here completely.
      if (!it->second.stored) {
        if (ended(it->second.started, it->second.lastUsed, now)) {
          entries_.erase(it);
          return std::nullopt;
        }
        it->second.lastUsed = now;
        return it->second.user;
      }
      if (trusted(it->second, now)) {
        it->second.lastUsed = now;
        return it->second.user;
      }
      // A copy, since the entry may be erased or replaced by another thread once the mutex is
      // released.
      known = it->second;
    }
  }
  if (db_ == nullptr) return std::nullopt;
  return useStored(*key, std::move(known), now, seen);
}

std::optional<Sessions::Stored> Sessions::readRow(const std::string& digest) const {
  Stored row;
  std::int64_t started = 0;
  std::int64_t lastUse = 0;
  try {
    // The join makes a session whose user no longer exists look like a missing row, and thus
    // ended. Name and role come from the users row at each read, so a changed role takes effect
    // without a new login.
    db_->prepare(
           "SELECT s.uid, u.name, coalesce(u.role, ''), s.device, s.started, s.last_use FROM sessions AS s "
           "JOIN users AS u ON u.uid = s.uid WHERE s.digest = ?")
        .queryOne({digest})
        .scan(row.user.uid, row.user.name, row.user.role, row.device, started, lastUse);
  } catch (const store::Error& e) {
    // Only a missing row means that there is no session. Other errors go on to useStored, which
    // must not mistake a failing table for an ended session.
    if (isNoRow(e)) return std::nullopt;
    throw;
  }
  row.started = timeOf(started);
  row.lastUsed = timeOf(lastUse);
  return row;
}

std::optional<SessionUser> Sessions::useStored(const Key& key, std::optional<Entry> known, TimePoint now,
                                               std::uint64_t seen) {
  const std::string digest = hexOf(key);
  std::optional<Stored> row;
  try {
    // Inside the try because reading the schema version can fail like the read itself.
    if (!persistent()) return std::nullopt;
    row = readRow(digest);
    noteStoreWorks();
  } catch (const store::Error& e) {
    noteStoreFailure("read", e);
    if (!known || ended(known->started, known->lastUsed, now)) return std::nullopt;
    const base::MutexLock lock(mutex_);
    // Finds the entry instead of inserting it, so one erased by an ending in the meantime does not
    // come back. `checked` is left alone, so this failure does not earn the entry any trust.
    if (const auto it = entries_.find(key); it != entries_.end()) it->second.lastUsed = now;
    return known->user;
  }
  if (!row) {
    const base::MutexLock lock(mutex_);
    entries_.erase(key);
    return std::nullopt;
  }
  // Memory may know a use that is not yet written. With the row at 10:00:00 and a use noted at
  // 10:00:50, a request at 10:30:20 is 29:30 idle and still live, though the row alone would say
  // ended.
  const TimePoint lastUsed = known ? std::max(known->lastUsed, row->lastUsed) : row->lastUsed;
  if (ended(row->started, lastUsed, now)) {
    {
      const base::MutexLock lock(mutex_);
      entries_.erase(key);
    }
    try {
      db_->prepare("DELETE FROM sessions WHERE digest = ?").execute({digest});
    } catch (const store::Error& e) {
      // The next login's sweep deletes it.
      noteStoreFailure("write", e);
    }
    return std::nullopt;
  }
  // The row's own last_use counts as written, so a recent write by another process also postpones
  // the next one here.
  const TimePoint lastWritten = known ? std::max(known->lastWritten, row->lastUsed) : row->lastUsed;
  {
    const base::MutexLock lock(mutex_);
    // `now` was read before the row was.
    const std::optional<TimePoint> checked = changes_ == seen ? std::optional(now) : std::nullopt;
    // This can put back an entry that an ending has just erased. If `seen` was 4 and changes_ is
    // now 5, `checked` stays empty, so the next use reads the table, finds no row and erases the
    // entry.
    entries_.insert_or_assign(key, Entry{.user = row->user,
                                         .device = row->device,
                                         .started = row->started,
                                         .lastUsed = now,
                                         .lastWritten = lastWritten,
                                         .stored = true,
                                         .checked = checked});
  }
  // After a write at 12:00:00, a use at 12:00:59 is noted in memory only, and one at 12:01:00 is
  // written.
  if (now - lastWritten >= kLastUseEvery) {
    try {
      db_->prepare("UPDATE sessions SET last_use = max(last_use, ?) WHERE digest = ?")
          .execute({millisOf(now), digest});
      const base::MutexLock lock(mutex_);
      if (const auto it = entries_.find(key); it != entries_.end()) {
        it->second.lastWritten = std::max(it->second.lastWritten, now);
      }
    } catch (const store::Error& e) {
      // Tried again at the next use; the session itself is fine.
      noteStoreFailure("write", e);
    }
  }
  return std::move(row->user);
}

bool Sessions::mayBeLive(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  if (!key) return false;
  {
    const base::MutexLock lock(mutex_);
    const auto it = entries_.find(*key);
    // An entry that looks ended is not refused yet, because its row may hold a newer use from
    // another process.
    if (it != entries_.end() && !ended(it->second.started, it->second.lastUsed, now_())) return true;
  }
  if (db_ == nullptr) return false;
  try {
    // Makes the lookup throw WouldWait instead of blocking. A lookup that succeeds counts as a use
    // and caches the entry, so the handler's own use soon after can often be answered from memory.
    const base::NoWaiting quick;
    return use(token).has_value();
  } catch (const base::WouldWait&) {
    return true;
  }
}

void Sessions::end(std::string_view token) {
  const std::optional<Key> key = keyOf(token);
  if (!key) return;
  {
    const base::MutexLock lock(mutex_);
    entries_.erase(*key);
    ++changes_;
  }
  if (persistent()) db_->prepare("DELETE FROM sessions WHERE digest = ?").execute({hexOf(*key)});
  // A use that read the row before the delete may have put the entry back since; clearing its
  // `checked` sends the next use to the table.
  recheckKey(*key);
}

std::size_t Sessions::endAllOf(std::int64_t uid) {
  const TimePoint now = now_();
  std::size_t count = 0;
  {
    const base::MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.user.uid != uid) {
        ++it;
        continue;
      }
      // Stored sessions are left out because their rows are counted below; counting both would
      // report them twice.
      if (!it->second.stored && !ended(it->second.started, it->second.lastUsed, now)) ++count;
      it = entries_.erase(it);
    }
    ++changes_;
  }
  if (!persistent()) return count;
  store::WriteTransaction transaction(*db_);
  // Counted in the same transaction as the delete. With 2 live sessions in memory only, 3 live
  // rows and 1 ended row, all go and the result is 5.
  const std::int64_t live =
      store::firstInteger(transaction,
                          "SELECT count(*) FROM sessions WHERE uid = ? AND last_use > ? AND started > ?",
                          {uid, millisOf(now - limits_.idle), millisOf(now - limits_.lifetime)})
          .value_or(0);
  transaction.execute("DELETE FROM sessions WHERE uid = ?", {uid});
  transaction.commit();
  recheckOf(uid);
  return count + static_cast<std::size_t>(live);
}

std::vector<SessionView> Sessions::of(std::int64_t uid) const {
  const TimePoint now = now_();
  std::vector<SessionView> views;
  std::unordered_map<std::string, TimePoint> newerUse;  // by digest, for the stored ones
  {
    const base::MutexLock lock(mutex_);
    for (const auto& [key, e] : entries_) {
      if (e.user.uid != uid) continue;
      if (e.stored) {
        newerUse.emplace(hexOf(key), e.lastUsed);
      } else if (!ended(e.started, e.lastUsed, now)) {
        views.push_back({handleOfKey(key), e.device, e.started, e.lastUsed});
      }
    }
  }
  if (persistent()) {
    const store::Argument arguments[] = {uid};
    store::Rows rows = store::query(
        *db_, "SELECT digest, handle, device, started, last_use FROM sessions WHERE uid = ?", arguments);
    while (rows.next()) {
      std::string digest;
      SessionView view;
      std::int64_t started = 0;
      std::int64_t lastUse = 0;
      rows.scan(digest, view.id, view.device, started, lastUse);
      view.started = timeOf(started);
      view.lastUse = timeOf(lastUse);
      // The row's last use may lag behind memory, which would show an old time or drop a live
      // session from the list.
      if (const auto it = newerUse.find(digest); it != newerUse.end()) {
        view.lastUse = std::max(view.lastUse, it->second);
      }
      if (!ended(view.started, view.lastUse, now)) views.push_back(std::move(view));
    }
    // The loop also stops when reading fails, so without this check a cut-off list would pass for
    // a complete one.
    if (const store::Error* failed = rows.error()) throw *failed;
  }
  // Sessions started at the same millisecond are ordered by handle, so the list does not shuffle
  // with the map's order.
  std::sort(views.begin(), views.end(), [](const SessionView& a, const SessionView& b) {
    return a.started != b.started ? a.started > b.started : a.id < b.id;
  });
  return views;
}

bool Sessions::endOne(std::int64_t uid, std::string_view id) {
  if (id.size() != 2 * kHandleBytes) return false;
  bool found = false;
  {
    const base::MutexLock lock(mutex_);
    const TimePoint now = now_();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.user.uid == uid && handleOfKey(it->first) == id) {
        // For a stored session the entry proves nothing, as the row may be gone already; the count
        // below decides.
        found = !it->second.stored && !ended(it->second.started, it->second.lastUsed, now);
        entries_.erase(it);
        break;
      }
    }
    ++changes_;
  }
  if (found || !persistent()) return found;
  const TimePoint now = now_();
  store::WriteTransaction transaction(*db_);
  const std::int64_t live =
      store::firstInteger(
          transaction,
          "SELECT count(*) FROM sessions WHERE uid = ? AND handle = ? AND last_use > ? AND started > ?",
          {uid, id, millisOf(now - limits_.idle), millisOf(now - limits_.lifetime)})
          .value_or(0);
  transaction.execute("DELETE FROM sessions WHERE uid = ? AND handle = ?", {uid, id});
  transaction.commit();
  // Only the handle is known here and the key cannot be derived from it, so all of the user's
  // entries are rechecked.
  recheckOf(uid);
  return live > 0;
}

void Sessions::recheckKey(const Key& key) {
  const base::MutexLock lock(mutex_);
  ++changes_;
  // Drops only the trust, not the entry, so a use time that is not yet written survives.
  if (const auto it = entries_.find(key); it != entries_.end()) it->second.checked.reset();
}

void Sessions::recheckOf(std::int64_t uid) {
  const base::MutexLock lock(mutex_);
  // Counter and entries change under one lock: a use in flight either stored its entry before this
  // and has it cleared below, or stores it afterwards and sees the count moved.
  ++changes_;
  for (auto& [key, entry] : entries_) {
    if (entry.user.uid == uid) entry.checked.reset();
  }
}

std::size_t Sessions::size() const {
  const base::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace tally::auth
