/*
 * Adds, removes and lists users, changes their passwords and holds the checks and helpers that
 * other user commands share. addUser, setPassword and removeUser read the schema version first,
 * then do their writes in one transaction that ends with the audit line and the commit; the
 * version decides which tables they may touch. The helpers that take a transaction never commit,
 * so their work stands or falls with the caller's. Names are looked up exactly, but whether a name
 * is free is decided by tally_name_key.
 */
#include "users.hpp"
#include "store/schema_versions.hpp"

#include "auth/sessions.hpp"
#include "base/accounts.hpp"
#include "base/iso_time.hpp"
#include "base/names.hpp"
#include "invocation.hpp"
#include "ledger/sign_in_links.hpp"
#include "ledger/waiting_items.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "user_lookup.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tally::admin {

namespace {

// Only the error for a missing row becomes nullopt; any other failure goes on to the caller, so a
// broken database is not mistaken for an unknown user.
std::optional<std::int64_t> uidOf(store::Database& db, const std::string& name) {
  store::Statement statement = db.prepare("SELECT uid FROM users WHERE name=?");
  std::int64_t uid = 0;
  try {
    statement.queryOne({name}).scan(uid);
  } catch (const store::Error& e) {
    if (e.kind() != store::Error::Kind::noRow) throw;
    return std::nullopt;
  }
  return uid;
}

std::int64_t existingUid(store::Database& db, const std::string& name) {
  const std::optional<std::int64_t> uid = uidOf(db, name);
  if (!uid) throw std::runtime_error("there is no user named \"" + name + "\"");
  return *uid;
}

// For a single statement outside a WriteTransaction.
void execute(store::Database& db, std::string_view sql, std::initializer_list<store::Argument> arguments) {
  store::Statement statement = db.prepare(sql);
  statement.execute(arguments);
}

// The schema version from which a file has the uid high-water mark (which
// came with the sessions table).
constexpr int kUidHighWaterVersion = store::kSessionsVersion;

std::string subjectOf(std::int64_t uid) { return "user " + std::to_string(uid); }

// A row that upgradePasswords keeps after its cursor has closed.
struct StoredPassword {
  std::int64_t uid = 0;
  std::string password;
};

}  // namespace

// Does nothing on a file older than kRewardsVersion, so callers can pass their version on without
// testing it.
void withdrawPendingOf(store::WriteTransaction& transaction, int version, std::int64_t uid,
                       const std::string& reason) {
  if (version < store::kRewardsVersion) return;
  ledger::withdrawWaitingOf(transaction, uid, 0, base::isoText(std::chrono::system_clock::now()), reason);
}

// Counts before deleting, in the same transaction, so the number returned is the number of rows
// removed. A file older than kSessionsVersion gives 0 without a query on the sessions table.
std::size_t endSessionsOf(store::WriteTransaction& transaction, int version, std::int64_t uid) {
  if (version < store::kSessionsVersion) return 0;
  const std::int64_t count =
      store::firstInteger(transaction, "SELECT count(*) FROM sessions WHERE uid=?", {uid}).value_or(0);
  transaction.execute("DELETE FROM sessions WHERE uid=?", {uid});
  return static_cast<std::size_t>(count);
}

// Returns the name as base::checkName gives it, which can differ from the argument; callers have
// to store and compare the result, not what was typed.
std::string checkNewName(const std::string& name) {
  const base::NameCheck check = base::checkName(name);
  // The name is not echoed: what it holds could be read by the terminal.
  if (!check.ok()) throw std::runtime_error("refusing the name: " + check.problem);
  return check.name;
}

void checkRole(const std::string& role) {
  if (!base::validRole(role)) {
    throw std::runtime_error(
        fmt::format("refusing the role: a role is \"{}\" or \"{}\"", base::kAdminRole, base::kMemberRole));
  }
}

void checkNewPassword(const std::string& password) {
  if (const std::string problem = base::passwordProblem(password); !problem.empty()) {
    throw std::runtime_error("refusing the password: " + problem);
  }
}

// Compares by name key, so a name can be taken even though hasUser, which compares exactly, says
// there is no such user. The user with exceptUid is left out of the search.
bool nameTaken(store::Database& db, const std::string& name, std::int64_t exceptUid) {
  store::Statement statement =
      db.prepare("SELECT uid FROM users WHERE tally_name_key(name) = tally_name_key(?) AND uid != ?");
  std::int64_t uid = 0;
  try {
    statement.queryOne({name, exceptUid}).scan(uid);
  } catch (const store::Error& e) {
    if (e.kind() != store::Error::Kind::noRow) throw;
    return false;
  }
  return true;
}

bool hasUser(store::Database& db, const std::string& name) { return uidOf(db, name).has_value(); }

// The checks and the deliberately slow hash come before the write transaction, so other writers
// are not kept waiting for them. nameTaken therefore runs outside that transaction.
std::int64_t addUser(store::Database& db, const std::string& given, const std::string& role,
                     const std::string& password, auth::PasswordCost cost) {
  const std::string name = checkNewName(given);
  checkRole(role);
  checkNewPassword(password);
  if (nameTaken(db, name))
    throw std::runtime_error(fmt::format("a user named {} exists already", jsonText(name)));
  const std::string hash = auth::hashPassword(password, cost);
  const int version = db.schemaVersion();
  store::WriteTransaction transaction(db);
  // A uid left in the history by a removed user is as used as a user's.
  std::int64_t high = store::firstInteger(transaction,
                                          "SELECT max(coalesce((SELECT max(uid) FROM users), 0), "
                                          "coalesce((SELECT max(uid) FROM history), 0))",
                                          {})
                          .value_or(0);
  if (version >= kUidHighWaterVersion) {
    // The mark can be above both tables when the highest users have been removed. With 4 in users,
    // 7 in the history and a mark of 9, the new row asks for 10; with all of them empty it asks
    // for 1.
    high = std::max(high, store::firstInteger(transaction, "SELECT high FROM user_ids", {}).value_or(0));
  }
  transaction.execute("INSERT INTO users (name, password, uid, role) VALUES (?, ?, ?, ?)",
                      {name, hash, high + 1, role});
  // The row's own uid, whatever the file's trigger made of the one asked for.
  const std::int64_t uid = uidIn(transaction, name);
  if (version >= store::kAuditLogVersion) {
    store::writeAudit(transaction,
                      {.actor = 0,
                       .action = "user.add",
                       .subject = subjectOf(uid),
                       .detail = "{\"name\":" + jsonText(name) + ",\"role\":" + jsonText(role) + "}"});
  }
  transaction.commit();
  return uid;
}

std::size_t setPassword(store::Database& db, const std::string& name, const std::string& password,
                        auth::PasswordCost cost) {
  // Called for its exception alone, so that an unknown name fails before the costly hash. The uid
  // is read again inside the transaction, because the user could be removed or renamed in the
  // meantime.
  existingUid(db, name);
  checkNewPassword(password);
  const std::string hash = auth::hashPassword(password, cost);
  const int version = db.schemaVersion();
  store::WriteTransaction transaction(db);
  const std::int64_t uid = uidIn(transaction, name);
  transaction.execute("UPDATE users SET password=? WHERE uid=?", {hash, uid});
  // A link still waiting would set another password over this one.
  if (version >= store::kManagementVersion) ledger::retireSignInLinks(transaction, uid);
  // Ends the sessions in the transaction that stores the new hash, so sign-ins made with the old
  // password do not outlive it.
  const std::size_t ended = endSessionsOf(transaction, version, uid);
  if (version >= store::kAuditLogVersion) {
    store::writeAudit(transaction, {.actor = 0,
                                    .action = "user.passwd",
                                    .subject = subjectOf(uid),
                                    .detail = fmt::format("{{\"sessionsEnded\":{}}}", ended)});
  }
  transaction.commit();
  return ended;
}

// The history count and the delete share one transaction, so no line can be added between the
// check and the removal. The history lines themselves are left in place.
Removal removeUser(store::Database& db, const std::string& name, bool force) {
  const int version = db.schemaVersion();
  store::WriteTransaction transaction(db);
  Removal removal;
  removal.uid = uidIn(transaction, name);
  removal.completions =
      store::firstInteger(transaction, "SELECT count(*) FROM history WHERE uid=?", {removal.uid}).value_or(0);
  // Thrown before the first write. A user without history lines is removed whether or not force is
  // set.
  if (removal.completions > 0 && !force) {
    throw std::runtime_error(fmt::format(
        "\"{}\" has {} line{} in the history; removing them would leave those points to nobody. Keep the "
        "user, "
        "or remove them anyway with: {} user remove --force {} (the history then shows \"Removed user "
        "{}\")",
        name, removal.completions, removal.completions == 1 ? "" : "s", command(), name, removal.uid));
  }
  withdrawPendingOf(transaction, version, removal.uid, "The person was removed.");
  transaction.execute("DELETE FROM users WHERE uid=?", {removal.uid});
  removal.sessionsEnded = endSessionsOf(transaction, version, removal.uid);
  if (version >= store::kAuditLogVersion) {
    // Records force as it was passed, even when it was not needed:
    // {"name":"Ann","completions":3,"forced":true}.
    store::writeAudit(transaction, {.actor = 0,
                                    .action = "user.remove",
                                    .subject = subjectOf(removal.uid),
                                    .detail = fmt::format("{{\"name\":{},\"completions\":{},\"forced\":{}}}",
                                                          jsonText(name), removal.completions, force)});
  }
  transaction.commit();
  return removal;
}

std::vector<UserSummary> listUsers(store::Database& db) {
  std::vector<UserSummary> users;
  // A NULL role is read as empty text. Comparing a NULL password gives NULL, which coalesce turns
  // into 0, so noPassword stays false for such a user.
  store::Rows rows =
      db.query("SELECT name, uid, coalesce(role, ''), coalesce(password = '', 0) FROM users ORDER BY uid");
  while (rows.next()) {
    UserSummary user;
    std::int64_t empty = 0;
    rows.scan(user.name, user.uid, user.role, empty);
    user.noPassword = empty != 0;
    users.push_back(std::move(user));
  }
  // next() also returns false when reading fails, so without this test a list cut short would pass
  // for a complete one.
  if (const store::Error* failed = rows.error()) throw *failed;
  return users;
}

// Replaces stored passwords that are not yet hashes with their hashes and gives how many it found.
// NULL passwords are left alone.
std::size_t upgradePasswords(store::Database& db, auth::PasswordCost cost) {
  // Read them all first: the cursor holds its connection, and writing while
  // it is open would wait for it.
  std::vector<StoredPassword> plain;
  {
    store::Rows rows = db.query("SELECT uid, password FROM users WHERE password IS NOT NULL");
    while (rows.next()) {
      StoredPassword row;
      rows.scan(row.uid, row.password);
      // Skipping what is already a hash keeps a repeated run from hashing a hash, which would lock
      // the person out.
      if (!auth::isPasswordHash(row.password)) plain.push_back(std::move(row));
    }
    if (const store::Error* failed = rows.error()) throw *failed;
  }
  for (const StoredPassword& row : plain) {
    // The old password in the condition guards against a change made since the read: no row
    // matches then, and the newer password stays. Such a row still counts in the result.
    execute(db, "UPDATE users SET password=? WHERE uid=? AND password=?",
            {auth::hashPassword(row.password, cost), row.uid, row.password});
  }
  return plain.size();
}

// Draws 16 characters from 55, which gives about 92 bits. The alphabet leaves out i, l, o, I, O, 0
// and 1, which are easily confused when read or copied by hand.
std::string randomPassword() {
  // libsodium has to be initialised before its random functions are used.
  auth::initSodium();
  constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  for (int i = 0; i < 16; ++i) {
    // randombytes_uniform gives an index from 0 to 54 with equal chances; a plain remainder of a
    // random number would favour some characters.
    password += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return password;
}

}  // namespace tally::admin
